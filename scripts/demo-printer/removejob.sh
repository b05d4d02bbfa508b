#!/bin/sh
# The demo printer's job removal; the sticky jobs directory lets users remove
# only their own jobs. Usage: removejob.sh JOBS_DIR JOB_NUMBER
set -eu
jobs=$1 number=$2
case $number in *[!0-9]* | '') echo "not a job number: $number" >&2; exit 1 ;; esac
rm -f -- "$jobs/$number"-*
