#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need (Debian
# packages), idempotently: apt is only asked when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake g++ pkg-config
  libcurl4-openssl-dev zlib1g-dev libbrotli-dev libzstd-dev libssl-dev libicu-dev libbsd-dev libedit-dev
  libgtest-dev googletest libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-pyftpdlib python3-openssl python3-brotli python3-zstandard python3-h2
  openssh-server openssh-client  # sshd and ssh-keygen: the tests start their own sshd on loopback
  util-linux mount  # unshare and mount: the password sshd sees a test /etc/shadow in its own namespace
  nginx-light openssl curl locales tzdata
  clang libclang-rt-14-dev valgrind
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The HTTP uploads are stored by nginx's WebDAV module: a build of nginx
# without it gets the fuller package (asked for only then).
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
if ! "$nginx_bin" -V 2>&1 | grep -q -- '--with-http_dav_module'; then
  echo "setup: nginx has no WebDAV module; installing nginx-full"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nginx-full >/dev/null
fi

# Installing nginx may start the system service; our tests run their own.
if command -v service >/dev/null 2>&1 && pgrep -x nginx >/dev/null 2>&1 && [ -f /run/nginx.pid ]; then
  $SUDO service nginx stop >/dev/null 2>&1 || true
fi

# Installing openssh-server may start the system's sshd on every address;
# the tests run their own on loopback, so one started by this install stops
# again (an sshd the machine ran before is left alone).
if [[ " ${missing[*]} " == *" openssh-server "* ]] && command -v service >/dev/null 2>&1 && [ -f /run/sshd.pid ]; then
  $SUDO service ssh stop >/dev/null 2>&1 || true
fi

# Listing tests render dates under a second locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  echo "setup: generating de_DE.UTF-8"
  $SUDO sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi
