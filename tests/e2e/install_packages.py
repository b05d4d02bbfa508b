"""scripts/install-packages.sh leaves the host's services as they were: the
units its installs enable are disabled again, the ones the host had enabled
stay, and no service may start while it installs. Run against stand-ins for
dpkg-query, apt-get and systemctl that keep a host's enabled units in a
file, with a private /usr/sbin for the policy-rc.d it writes."""
import pathlib
import subprocess

import qlntest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "install-packages.sh"

# The stand-ins; STATE is the directory of the fake host's records.
DPKG_QUERY = """#!/bin/bash
grep -qx "$3" "$STATE/installed" 2>/dev/null && echo "install ok installed"
"""
APT_GET = """#!/bin/bash
echo "$*" >>"$STATE/apt.log"
[[ $1 == install ]] || exit 0
# What a package's maintainer scripts see: may a service start now?
if [[ -x /usr/sbin/policy-rc.d ]]; then /usr/sbin/policy-rc.d; echo "policy $?" >>"$STATE/apt.log"; fi
cat "$STATE/enables" >>"$STATE/enabled"
exit "$(cat "$STATE/apt-status" 2>/dev/null || echo 0)"
"""
SYSTEMCTL = """#!/bin/bash
case "$1" in
  list-unit-files)
    [[ -e $STATE/list-fails ]] && exit 1
    sed 's/$/ enabled enabled/' "$STATE/enabled" ;;
  disable)
    echo "$3" >>"$STATE/disabled"
    grep -vx "$3" "$STATE/enabled" >"$STATE/enabled.new"; mv "$STATE/enabled.new" "$STATE/enabled" ;;
  *) exit 1 ;;
esac
"""


def host(enabled, enables, installed=(), apt_status=0, list_fails=False, policy=None):
    """A fake host; returns the environment to run the script in."""
    work = qlntest.workdir("qln-install-")
    state, bin_dir, sbin = work / "state", work / "bin", pathlib.Path("/usr/sbin")
    state.mkdir()
    bin_dir.mkdir()
    for name, text in (("dpkg-query", DPKG_QUERY), ("apt-get", APT_GET), ("systemctl", SYSTEMCTL)):
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    (state / "enabled").write_text("".join(u + "\n" for u in enabled))
    (state / "enables").write_text("".join(u + "\n" for u in enables))
    (state / "installed").write_text("".join(p + "\n" for p in installed))
    (state / "apt-status").write_text(str(apt_status))
    if list_fails:
        (state / "list-fails").touch()
    # This test's own /usr/sbin: the script writes policy-rc.d there.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=1m", "tmpfs", str(sbin)], check=True)
    qlntest.on_cleanup(lambda: subprocess.run(["umount", str(sbin)], check=False))
    if policy is not None:
        (sbin / "policy-rc.d").write_text(policy)
        (sbin / "policy-rc.d").chmod(0o755)
    packages = work / "packages.txt"
    packages.write_text("# a comment\nsamba\ncups\n\nsmbclient\n")
    env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "STATE": str(state)}
    return env, state, packages


def lines(path):
    return path.read_text().split() if path.exists() else []


def run(env, packages):
    return subprocess.run(["bash", str(SCRIPT), str(packages)], env=env, capture_output=True, text=True,
                          timeout=qlntest.TOOL_BOUND)


def test_units_the_install_enabled_are_disabled_again():
    env, state, packages = host(enabled=["cups.service", "ssh.service"],
                                enables=["smbd.service", "nmbd.service", "cups.service", "samba-ad-dc.service"],
                                installed=["smbclient"])
    r = run(env, packages)
    assert r.returncode == 0, r
    assert "install -y -q --no-install-recommends samba cups\n" in (state / "apt.log").read_text(), r
    assert "policy 101" in (state / "apt.log").read_text(), "services must not start while it installs"
    assert sorted(lines(state / "disabled")) == ["nmbd.service", "samba-ad-dc.service", "smbd.service"]
    assert sorted(set(lines(state / "enabled"))) == ["cups.service", "ssh.service"], "the host's units stay"
    assert "disabled smbd.service" in r.stdout, r.stdout
    assert not pathlib.Path("/usr/sbin/policy-rc.d").exists(), "its own policy-rc.d is removed"


def test_a_failed_install_still_disables_what_it_enabled():
    env, state, packages = host(enabled=[], enables=["smbd.service"], apt_status=100)
    r = run(env, packages)
    assert r.returncode == 100, r
    assert lines(state / "disabled") == ["smbd.service"], r


def test_nothing_is_touched_when_it_cannot_tell_old_from_new():
    # No listing from before: every unit enabled after could be the host's.
    env, state, packages = host(enabled=["ssh.service"], enables=["smbd.service"], list_fails=True)
    assert run(env, packages).returncode == 0
    assert lines(state / "disabled") == []
    # Everything installed already: no apt-get, nothing disabled.
    env, state, packages = host(enabled=[], enables=["smbd.service"], installed=["samba", "cups", "smbclient"])
    assert run(env, packages).returncode == 0
    assert lines(state / "apt.log") == [] and lines(state / "disabled") == []


def test_the_hosts_own_policy_is_left_alone():
    mine = "#!/bin/sh\n# the host's own\nexit 0\n"
    env, state, packages = host(enabled=[], enables=["smbd.service"], policy=mine)
    assert run(env, packages).returncode == 0
    assert pathlib.Path("/usr/sbin/policy-rc.d").read_text() == mine
    assert lines(state / "disabled") == ["smbd.service"]


if __name__ == "__main__":
    qlntest.main([test_units_the_install_enabled_are_disabled_again, test_a_failed_install_still_disables_what_it_enabled,
                  test_nothing_is_touched_when_it_cannot_tell_old_from_new, test_the_hosts_own_policy_is_left_alone])
