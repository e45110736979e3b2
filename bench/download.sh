#!/usr/bin/env bash
# Benchmark of the realm download: peak memory and wall time of
# `portvane update` fetching large release archives over local HTTPS,
# compared with curl fetching the same address in the same run.
#
#   bench/download.sh [path/to/portvane]
#
# Without a path the tool is built in Release mode into $BUILD_DIR
# (default: <repo>/build-bench). Needs python3, openssl, curl and
# /usr/bin/time (Debian package "time"). Runs as root (update requires it);
# everything it writes stays in a temporary directory, systemctl is a fake on
# PATH and only 127.0.0.1 is contacted. Not part of the test suite.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
sizes_mib=${SIZES_MIB:-"4 256"}

for tool in python3 openssl curl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

if [[ $# -ge 1 ]]; then
  portvane=$(realpath "$1")
else
  build=${BUILD_DIR:-$repo/build-bench}
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPORTVANE_TESTS=OFF >/dev/null
  cmake --build "$build" --target portvane -j2 >/dev/null
  portvane=$build/src/portvane
fi
[[ -x $portvane ]] || { echo "not executable: $portvane" >&2; exit 1; }

work=$(mktemp -d /tmp/portvane-bench-XXXXXX)
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

case $(uname -m) in
  x86_64) asset=realm-x86_64-unknown-linux-gnu.tar.gz ;;
  aarch64) asset=realm-aarch64-unknown-linux-gnu.tar.gz ;;
  armv7l | armv8l) asset=realm-armv7-unknown-linux-gnueabihf.tar.gz ;;
  *) echo "unsupported machine $(uname -m)" >&2; exit 1 ;;
esac

# A CA and a certificate for 127.0.0.1, trusted only through SSL_CERT_FILE.
(
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=portvane bench CA" -keyout ca.key -out ca.pem 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=127.0.0.1" -keyout server.key -out server.csr 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile ext.cnf -out server.pem 2>/dev/null
)

# Archives: incompressible filler entries first, realm last, so the whole
# body has to pass through the decompressor before realm turns up.
for mib in $sizes_mib; do
  dir=$work/www/$mib/releases/download/v2.9.4
  mkdir -p "$dir"
  python3 - "$dir/$asset" "$mib" <<'PY'
import gzip, io, os, sys, tarfile
path, mib = sys.argv[1], int(sys.argv[2])

class Random(io.RawIOBase):
    def __init__(self, size): self.left = size
    def readable(self): return True
    def readinto(self, b):
        n = min(len(b), self.left)
        b[:n] = os.urandom(n)
        self.left -= n
        return n

parts = 4
with gzip.GzipFile(path, "wb", compresslevel=1) as gz, tarfile.open(fileobj=gz, mode="w|") as tar:
    for i in range(parts):
        size = mib * 1024 * 1024 // parts
        info = tarfile.TarInfo(f"realm-bench/filler-{i}.bin")
        info.size, info.mode = size, 0o644
        tar.addfile(info, io.BufferedReader(Random(size), 1 << 20))
    script = b"#!/bin/sh\necho realm 2.9.4\n"
    info = tarfile.TarInfo("realm-bench/realm")
    info.size, info.mode = len(script), 0o755
    tar.addfile(info, io.BytesIO(script))
PY
done

# The HTTPS server reports its port through a FIFO once it listens.
mkfifo "$work/port"
python3 - "$work" >"$work/server.log" 2>&1 <<'PY' &
import functools, http.server, ssl, sys
work = sys.argv[1]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=work + "/www")
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(work + "/server.pem", work + "/server.key")
server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(work + "/port", "w") as f:
    f.write(f"{server.server_address[1]}\n")
server.serve_forever()
PY
server_pid=$!
read -r port <"$work/port" || true
[[ -n $port ]] || { echo "the HTTPS server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }

mkdir -p "$work/fakebin" "$work/root/bin" "$work/root/etc" "$work/root/tmp"
printf '#!/bin/sh\nexit 0\n' >"$work/fakebin/systemctl"
chmod 755 "$work/fakebin/systemctl"

# seconds from /usr/bin/time's "h:mm:ss" or "m:ss.ss"
wall() { awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,t,":"); s=0; for(i=1;i<=n;i++) s=s*60+t[i]; print s}' "$1"; }
rss() { awk -F': ' '/Maximum resident set size/ {print $2}' "$1"; }

printf '%-8s %12s %12s %9s %10s %10s %9s\n' archive "portvane KiB" "curl KiB" "RSS x" "portvane s" "curl s" "time x"
for mib in $sizes_mib; do
  url=https://127.0.0.1:$port/$mib/releases/download/v2.9.4/$asset
  env PATH="$work/fakebin:$PATH" TMPDIR="$work/root/tmp" SSL_CERT_FILE="$work/ca.pem" \
    PORTVANE_REALM_RELEASE_BASE="https://127.0.0.1:$port/$mib" \
    PORTVANE_BIN_DIR="$work/root/bin" PORTVANE_ETC_DIR="$work/root/etc" \
    PORTVANE_SERVICE_PATH="$work/root/realm.service" \
    /usr/bin/time -v -o "$work/pv.time" "$portvane" update realm >"$work/pv.out" 2>&1 ||
    { echo "portvane update failed for ${mib} MiB:" >&2; cat "$work/pv.out" >&2; exit 1; }
  /usr/bin/time -v -o "$work/curl.time" curl -sS --fail --cacert "$work/ca.pem" -o /dev/null "$url"
  pv_rss=$(rss "$work/pv.time"); curl_rss=$(rss "$work/curl.time")
  pv_s=$(wall "$work/pv.time"); curl_s=$(wall "$work/curl.time")
  awk -v m="$mib" -v a="$pv_rss" -v b="$curl_rss" -v c="$pv_s" -v d="$curl_s" 'BEGIN {
    printf "%-8s %12d %12d %9.2f %10.2f %10.2f %9.2f\n", m " MiB", a, b, a / b, c, d, (d > 0 ? c / d : 0) }'
done
