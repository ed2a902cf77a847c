#!/usr/bin/env bash
# Installs what building and testing need (Debian 12). Idempotent: does nothing when all is there.
#   --bench-ssh   also OpenSSH, for the ssh column of the tunnel benchmark (docs/performance.md); no test needs it
set -euo pipefail

bench_ssh=0
for arg in "$@"; do
  case "$arg" in
    --bench-ssh) bench_ssh=1 ;;
    *) echo "setup: unknown option $arg (known: --bench-ssh)" >&2; exit 2 ;;
  esac
done

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates openssl
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libspdlog-dev libfmt-dev zlib1g-dev libbrotli-dev libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  tinyproxy curl libcurl4-openssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth dbus x11-utils xdotool
  chromium
)
if [ "$bench_ssh" -eq 1 ]; then
  PACKAGES+=(openssh-server openssh-client)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ! command -v node >/dev/null; then
  # The machine image brings Node.js 20; install Debian's only where none is there.
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq
# openssh-server is for the tunnel benchmark's ssh column, which runs a private sshd of its own on a loopback port.
# The system's sshd must not come with it: Debian's ssh service (systemd unit and init script) does not start while
# /etc/ssh/sshd_not_to_be_run exists, now or at boot. Only when this script installs the package.
if [[ " ${missing[*]} " == *" openssh-server "* ]] && [ ! -e /etc/ssh/sshd_config ]; then
  $SUDO mkdir -p /etc/ssh
  $SUDO touch /etc/ssh/sshd_not_to_be_run
  echo "setup: the system's sshd stays off (remove /etc/ssh/sshd_not_to_be_run to allow it)"
fi
$SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=300 --no-install-recommends "${missing[@]}" >/dev/null
