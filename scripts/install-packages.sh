#!/usr/bin/env bash
# Installs the Debian packages listed in the given files that are not
# installed yet, and leaves the host's services as they were.
set -euo pipefail
wanted=()
for list in "$@"; do
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || wanted+=("$pkg")
  done <"$list"
done
((${#wanted[@]})) || exit 0
if [[ $(id -u) != 0 ]]; then
  echo "missing Debian packages (run as root to install): ${wanted[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive

# The enabled unit files, one a line, sorted; fails when systemctl does.
enabled_units() {
  systemctl list-unit-files --state=enabled --no-legend --no-pager | awk 'NF {print $1}' | LC_ALL=C sort -u
}

# Peers such as Samba are installed for the tests, which start them in their
# own namespaces; as host services they would hold the ports qlnd needs. A
# policy-rc.d that refuses every start keeps them down while they are
# installed (one the host already has is left alone), and the units their
# packages enable are disabled again afterwards, so that they do not start at
# the next boot either. Units the host had enabled before stay as they were.
policy=/usr/sbin/policy-rc.d
own_policy=0
# Without a listing from before, nothing can tell this install's units from
# the host's: then none is touched.
listed=0
if command -v systemctl >/dev/null 2>&1 && enabled_before=$(enabled_units); then
  listed=1
fi

restore() {
  local unit enabled_after
  if ((listed)) && ! enabled_after=$(enabled_units); then
    echo "could not list the enabled units: the ones this install enabled stay enabled" >&2
    listed=0
  fi
  ((listed)) || enabled_after=""
  for unit in $(LC_ALL=C comm -13 <(printf '%s\n' "${enabled_before:-}") <(printf '%s\n' "$enabled_after")); do
    if systemctl disable --quiet "$unit"; then
      echo "disabled $unit: this install enabled it (the host had not)"
    else
      echo "could not disable $unit, which this install enabled" >&2
    fi
  done
  ((own_policy)) && rm -f "$policy"
  return 0
}
trap restore EXIT

if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\n# written by quorle scripts/install-packages.sh while it installs\nexit 101\n' >"$policy"
  chmod 0755 "$policy"
  own_policy=1
fi
apt-get update -q
apt-get install -y -q --no-install-recommends "${wanted[@]}"
