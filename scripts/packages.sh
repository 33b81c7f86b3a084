# Sourced by the project's scripts: the Debian packages a full build and its tests need, and the one
# way they install what is missing (apt-get as root; otherwise the command to run, and exit 1).

# What building the library, the example host and the publishing tool needs.
tovi_build_packages=(cmake ninja-build g++ pkg-config
                     libssl-dev zlib1g-dev libminizip-dev libcpp-httplib-dev nlohmann-json3-dev
                     libabsl-dev libisal-dev)
# Everything the tests and benchmarks need besides; the last line's stores are the store benchmark's
# peers only, the library does not use them.
tovi_packages=("${tovi_build_packages[@]}" libgtest-dev libgmock-dev libbenchmark-dev openssl
               liblmdb-dev libleveldb-dev libsqlite3-dev)

# Installs those of the named packages that are not installed yet.
install_missing_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  else
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
}
