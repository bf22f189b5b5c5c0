#!/usr/bin/env bash
# The Kubernetes manifests in deploy/kubernetes: `kubectl kustomize` renders them offline (Debian's
# kubernetes-client when no kubectl is there), the rendered objects pass the Kubernetes schemas
# (kubernetes-models and js-yaml from npm, installed under the build folder), the fields that
# matter are set (see kubernetes.js), changed content gives the ConfigMap another name that the
# Deployment follows, and the probes' request, sent as the kubelet sends it to the built binary
# started with the Deployment's arguments and the ConfigMap's files, gets the plain-text answer
# of message 1.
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
start tovix "$TOVIX" "${args[@]}"
check "tovix starts with the Deployment's arguments" wait_port "$port" 10

# The kubelet's request: the probe's path and headers, Host, Accept and Connection: close.
python3 - "$SCRATCH/pod.json" "$port" >"$SCRATCH/probe.txt" <<'PY'
import json, socket, sys
probe = json.load(open(sys.argv[1]))["probe"]
port = int(sys.argv[2])
headers = {"Host": f"127.0.0.1:{port}", "User-Agent": "kube-probe/1.29", "Accept": "*/*", "Connection": "close"}
for header in probe.get("httpHeaders", []):
    headers[header["name"]] = header["value"]
request = f"GET {probe['path']} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
    s.sendall(request.encode())
    answer = b""
    while chunk := s.recv(65536):
        answer += chunk
sys.stdout.buffer.write(answer)
PY
expect_eq "the probe gets status 200" "HTTP/1.1 200 OK" "$(head -1 "$SCRATCH/probe.txt" | tr -d '\r')"
check "the probe gets plain text" grep -qi '^content-type: text/plain; charset=utf-8' <(tr -d '\r' <"$SCRATCH/probe.txt")
# The answer's body against message 1 of the ConfigMap's content, byte for byte.
python3 - "$SCRATCH/config/content.json" "$SCRATCH/probe.txt" "$SCRATCH/probe" <<'PY'
import json, sys
message = next(m for m in json.load(open(sys.argv[1], encoding="utf-8"))["messages"] if m["id"] == 1)
open(sys.argv[3] + ".expected", "wb").write(("Анек №1\n\n" + message["text"] + "\n").encode())
open(sys.argv[3] + ".body", "wb").write(open(sys.argv[2], "rb").read().partition(b"\r\n\r\n")[2])
PY
check "the probe's answer is message 1 as plain text" cmp "$SCRATCH/probe.expected" "$SCRATCH/probe.body"
finish
