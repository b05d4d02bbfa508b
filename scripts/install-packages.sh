#!/usr/bin/env bash
# Installs the Debian packages listed in the given files that are not installed yet.
set -euo pipefail
wanted=()
for list in "$@"; do
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || wanted+=("$pkg")
  done <"$list"
done
if ((${#wanted[@]})); then
  if [[ $(id -u) != 0 ]]; then
    echo "missing Debian packages (run as root to install): ${wanted[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # Peers such as Samba are installed for the tests, which start them in
  # their own namespaces; as host services they would hold the ports qlnd
  # needs. A policy-rc.d that refuses every start keeps them down while they
  # are installed; one the host already has is left alone.
  policy=/usr/sbin/policy-rc.d
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\n# written by quorle scripts/install-packages.sh while it installs\nexit 101\n' >"$policy"
    chmod 0755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${wanted[@]}"
fi
