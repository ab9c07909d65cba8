#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test Tessarine.
# Idempotent: packages already present are skipped, and apt is not touched at all then.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libsqlite3-dev libssl-dev libcurl4-openssl-dev libsodium-dev libbrotli-dev
  libicu-dev libfmt-dev nlohmann-json3-dev libcpp-httplib-dev zlib1g-dev libasio-dev libspdlog-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libkeybinder-3.0-dev libnotify-dev
  xvfb xauth dbus dbus-x11 minisign
  chromium fonts-noto-color-emoji
  tzdata
  clang-16 libclang-rt-16-dev lld-16
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm ci wipes node_modules, so run it only when the lock file changed since the last install.
if [[ -f ui/package-lock.json ]]; then
  lock_hash=$(sha256sum ui/package-lock.json | cut -d' ' -f1)
  if [[ "$(cat ui/node_modules/.tessarine-lock-hash 2>/dev/null)" != "$lock_hash" ]]; then
    (cd ui && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    echo "$lock_hash" >ui/node_modules/.tessarine-lock-hash
  fi
fi
