#!/usr/bin/env bash
# The Kubernetes manifests in deploy/kubernetes: `kubectl kustomize` renders them offline (Debian's
# kubernetes-client when no kubectl is there), the rendered objects pass the Kubernetes schemas
# (kubernetes-models and js-yaml from npm, installed under the build folder), the fields that
# matter are set (see kubernetes.js), changed content gives the ConfigMap another name that the
# Deployment follows, and the built binary, started with the Deployment's arguments, environment
# and the ConfigMap's files, answers the probes' requests (/ready and /live on the metrics port,
# sent as the kubelet sends them) with 200 and GET /1 as curl with message 1 in plain text.
# Usage: tests/system/kubernetes.sh [BUILD_DIR]
source "$(dirname "$0")/lib.sh"
need_tovix

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    have_packages nodejs npm || skip "node and npm cannot be installed here"
fi
modules="$BUILD_DIR/kubernetes-node"
if [ ! -d "$modules/node_modules/kubernetes-models" ] || [ ! -d "$modules/node_modules/js-yaml" ]; then
    mkdir -p "$modules"
    timeout 300 npm install --prefix "$modules" --no-audit --no-fund --loglevel=error \
        kubernetes-models@4.5.1 js-yaml@5.6.0 >"$SCRATCH/npm.log" 2>&1 ||
        skip "kubernetes-models and js-yaml cannot be installed from npm (see $SCRATCH/npm.log)"
fi

if ! kubectl kustomize --help >/dev/null 2>&1; then
    have_packages kubernetes-client || skip "kubectl (kubernetes-client) cannot be installed here"
fi
manifests="$SOURCE_DIR/deploy/kubernetes"
check "kubectl kustomize renders deploy/kubernetes" \
    sh -c "timeout 60 kubectl kustomize '$manifests' >'$SCRATCH/rendered.yaml' 2>'$SCRATCH/kustomize.log'"
[ -s "$SCRATCH/rendered.yaml" ] || { cat "$SCRATCH/kustomize.log"; finish; }
for file in "$manifests"/*.yaml; do
    name=$(basename "$file")
    [ "$name" = kustomization.yaml ] && continue
    check "kustomization.yaml lists $name" grep -qx "  - $name" "$manifests/kustomization.yaml"
done

# An overlay with other content, as the README shows it: the ConfigMap gets another name, and the
# Deployment's volume follows it, so applying it rolls the pods.
overlay="$SCRATCH/overlay/site"
mkdir -p "$overlay"
sed 's/"id": 1,/"id": 1, "note": "changed",/' "$manifests/content.json" >"$overlay/content.json"
cp "$manifests/template.html" "$overlay/"
cat >"$overlay/kustomization.yaml" <<YAML
bases:
  - $(realpath --relative-to="$overlay" "$manifests")
configMapGenerator:
  - name: tovix-content
    behavior: replace
    files:
      - content.json
      - template.html
YAML
timeout 60 kubectl kustomize "$overlay" >"$SCRATCH/overlay.yaml" 2>"$SCRATCH/overlay.log"
map_name() { sed -n '/^kind: ConfigMap/,/^---/s/^  name: //p' "$1"; }
volume_name() { grep -A1 'configMap:' "$1" | sed -n 's/^ *name: //p'; }
original=$(map_name "$SCRATCH/rendered.yaml")
changed=$(map_name "$SCRATCH/overlay.yaml")
check "the overlay renders" test -n "$changed"
check "changed content gives the ConfigMap another name ($original, $changed)" test "$original" != "$changed"
expect_eq "the overlay's Deployment mounts the changed ConfigMap" "$changed" "$(volume_name "$SCRATCH/overlay.yaml")"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")
image_user=$(sed -n 's/^USER //p' "$SOURCE_DIR/packaging/Containerfile")
NODE_PATH="$modules/node_modules" timeout 60 node "$SOURCE_DIR/tests/system/kubernetes.js" \
    "$SCRATCH/rendered.yaml" "$SOURCE_DIR/examples" "$version" "$image_user" "$SCRATCH" \
    >"$SCRATCH/manifests.log" 2>&1
status=$?
while read -r result what; do
    case $result in
        ok) pass "$what" ;;
        fail) fail "$what" ;;
        *) echo "$result $what" ;;
    esac
done <"$SCRATCH/manifests.log"
check "the manifest checks ran to the end" test "$status" -eq 0 -a -f "$SCRATCH/pod.json"
[ -f "$SCRATCH/pod.json" ] || finish

# The Deployment's arguments with the mount replaced by the ConfigMap's files and a free port.
port=$(free_port)
mapfile -t args < <(python3 - "$SCRATCH/pod.json" "$SCRATCH/config" "$port" <<'PY'
import json, sys
pod = json.load(open(sys.argv[1]))
args = pod["args"]
for i, arg in enumerate(args):
    if args[i - 1] == "-p" and i > 0:
        arg = sys.argv[3]
    print(arg.replace("/etc/tovix", sys.argv[2]))
PY
)
# The Deployment's environment, its metrics listener moved to a free loopback port.
metrics_port=$(free_port)
while [ "$metrics_port" = "$port" ]; do metrics_port=$(free_port); done
mapfile -t environment < <(python3 - "$SCRATCH/pod.json" "$metrics_port" <<'PY'
import json, sys
for name, value in json.load(open(sys.argv[1]))["env"].items():
    if name == "TOVIX_METRICS_LISTEN":
        value = "127.0.0.1:" + sys.argv[2]
    print(f"{name}={value}")
PY
)
start tovix env "${environment[@]}" "$TOVIX" "${args[@]}"
check "tovix starts with the Deployment's arguments" wait_port "$port" 10
check "the metrics listener listens" wait_port "$metrics_port" 10

# ask PORT PATH [HEADER_JSON]: the kubelet's request, with its Host, Accept and Connection: close,
# and the answer whole.
ask() {
    python3 - "$@" <<'PY'
import json, socket, sys
port, path = int(sys.argv[1]), sys.argv[2]
headers = {"Host": f"127.0.0.1:{port}", "User-Agent": "kube-probe/1.29", "Accept": "*/*", "Connection": "close"}
headers.update(json.loads(sys.argv[3]) if len(sys.argv) > 3 else {})
request = f"GET {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
    s.sendall(request.encode())
    answer = b""
    while chunk := s.recv(65536):
        answer += chunk
sys.stdout.buffer.write(answer)
PY
}
for probe_path in $(python3 -c 'import json, sys; print(" ".join(p["path"] for p in json.load(open(sys.argv[1]))["probes"]))' "$SCRATCH/pod.json"); do
    ask "$metrics_port" "$probe_path" >"$SCRATCH/probe.txt"
    expect_eq "the probe of $probe_path gets status 200" "HTTP/1.1 200 OK" "$(head -1 "$SCRATCH/probe.txt" | tr -d '\r')"
done

# GET /1 as curl: message 1 of the ConfigMap's content as plain text, byte for byte.
ask "$port" /1 '{"User-Agent": "curl/8.5.0"}' >"$SCRATCH/plain.txt"
expect_eq "GET /1 as curl gets status 200" "HTTP/1.1 200 OK" "$(head -1 "$SCRATCH/plain.txt" | tr -d '\r')"
check "GET /1 as curl gets plain text" grep -qi '^content-type: text/plain; charset=utf-8' <(tr -d '\r' <"$SCRATCH/plain.txt")
python3 - "$SCRATCH/config/content.json" "$SCRATCH/plain.txt" "$SCRATCH/plain" <<'PY'
import json, sys
message = next(m for m in json.load(open(sys.argv[1], encoding="utf-8"))["messages"] if m["id"] == 1)
open(sys.argv[3] + ".expected", "wb").write(("Анек №1\n\n" + message["text"] + "\n").encode())
open(sys.argv[3] + ".body", "wb").write(open(sys.argv[2], "rb").read().partition(b"\r\n\r\n")[2])
PY
check "GET /1 answers message 1 of the ConfigMap as plain text" cmp "$SCRATCH/plain.expected" "$SCRATCH/plain.body"
finish
