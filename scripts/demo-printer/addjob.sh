#!/bin/sh
# The demo printer's print command: keeps the document in the jobs directory
# as <number>-<owner>, owned by the user who printed it.
# Usage: addjob.sh JOBS_DIR SPOOL_FILE OWNER
set -eu
jobs=$1 file=$2 owner=$3
number=$(date +%s%N | cut -c6-14)
cp -- "$file" "$jobs/$number-$owner"
