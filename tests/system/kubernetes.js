// Checks the objects that deploy/kubernetes renders to (kubectl kustomize) against the Kubernetes
// schemas (kubernetes-models) and checks the fields that the service relies on, which the schemas
// leave open.
// Usage: node kubernetes.js RENDERED.yaml EXAMPLES_DIR VERSION IMAGE_USER OUT_DIR
// Prints "ok DESCRIPTION" or "fail DESCRIPTION" per check; writes the ConfigMap's files to
// OUT_DIR/config/ and the container's arguments and the readiness probe to OUT_DIR/pod.json.
"use strict";
const fs = require("fs");
const path = require("path");
const yaml = require("js-yaml");

const [rendered, examplesDir, version, imageUser, outDir] = process.argv.slice(2);

function report(ok, what, detail) {
  console.log(`${ok ? "ok" : "fail"} ${what}${!ok && detail !== undefined ? ` (${detail})` : ""}`);
}
function expectEq(what, expected, actual) {
  const e = JSON.stringify(expected);
  const a = JSON.stringify(actual);
  report(e === a, what, `expected ${e}, got ${a}`);
}

const models = {
  "v1/ConfigMap": require("kubernetes-models/v1/ConfigMap").ConfigMap,
  "v1/Service": require("kubernetes-models/v1/Service").Service,
  "apps/v1/Deployment": require("kubernetes-models/apps/v1/Deployment").Deployment,
  "policy/v1/PodDisruptionBudget": require("kubernetes-models/policy/v1/PodDisruptionBudget").PodDisruptionBudget,
};

// validate NAME OBJECT: undefined when the schema accepts it, else the validator's message.
function validate(object) {
  const Model = models[`${object.apiVersion}/${object.kind}`];
  if (!Model) return `no schema for ${object.apiVersion} ${object.kind}`;
  try {
    new Model(object).validate();
    return undefined;
  } catch (error) {
    return error.message;
  }
}

const objects = {};
for (const object of yaml.loadAll(fs.readFileSync(rendered, "utf8"))) {
  if (!object) continue;
  const problem = validate(object);
  report(problem === undefined, `${object.kind} ${object.metadata?.name} passes the schema`, problem);
  report(!(object.kind in objects), `one ${object.kind} only`);
  objects[object.kind] = object;
}
for (const kind of ["ConfigMap", "Deployment", "Service", "PodDisruptionBudget"]) {
  report(kind in objects, `a ${kind} is there`);
}
const { ConfigMap: configMap, Deployment: deployment, Service: service, PodDisruptionBudget: budget } = objects;
if (!configMap || !deployment || !service || !budget) process.exit(0);

// The validator itself finds a wrong type, so its passes above mean something.
const broken = JSON.parse(JSON.stringify(deployment));
broken.spec.replicas = "3";
report(validate(broken) !== undefined, "the schema check rejects a Deployment with replicas as a string");

const spec = deployment.spec;
const pod = spec.template.spec;
const podLabels = spec.template.metadata.labels;
const container = pod.containers[0];
expectEq("3 replicas", 3, spec.replicas);
expectEq("one container", 1, pod.containers.length);
expectEq("the Deployment selects its pods", spec.selector.matchLabels, podLabels);
expectEq("the Service selects the pods", podLabels, service.spec.selector);
expectEq("the budget selects the pods", podLabels, budget.spec.selector.matchLabels);
report(budget.spec.minAvailable >= 1 && budget.spec.minAvailable < spec.replicas,
  "the budget keeps at least one pod and lets one go", budget.spec.minAvailable);
expectEq("the image is the one make image builds", `localhost/tovix:${version}`, container.image);

// The port: named http, the one tovix is told to listen on, the one the Service sends to.
const http = (container.ports || []).find((p) => p.name === "http");
report(http !== undefined, "the container has a port named http");
const args = container.args || [];
const option = (name) => args[args.indexOf(name) + 1];
expectEq("tovix listens on the container port", String(http?.containerPort), option("-p"));
expectEq("the Service sends to the port named http", "http", service.spec.ports[0].targetPort);

// Content and template from the ConfigMap, mounted read-only where the arguments point.
const volume = pod.volumes.find((v) => v.configMap);
const mount = container.volumeMounts.find((m) => m.name === volume?.name);
report(/^tovix-content-[a-z0-9]{10}$/.test(configMap.metadata.name),
  "the ConfigMap's name carries the hash of its content", configMap.metadata.name);
expectEq("the content volume is the ConfigMap", configMap.metadata.name, volume?.configMap.name);
expectEq("the ConfigMap is labelled as the pods", podLabels, configMap.metadata.labels);
expectEq("the ConfigMap is mounted read-only at /etc/tovix", ["/etc/tovix", true], [mount?.mountPath, mount?.readOnly]);
for (const [flag, file] of [["-c", "content.json"], ["-h", "template.html"]]) {
  expectEq(`${flag} names the mounted ${file}`, `/etc/tovix/${file}`, option(flag));
  report(configMap.data[file] === fs.readFileSync(path.join(examplesDir, file), "utf8"),
    `the ConfigMap's ${file} is examples/${file}, byte for byte (deploy/kubernetes/${file} is a copy)`);
}

// Probes: GET /1 on the named port as curl.
for (const kind of ["readinessProbe", "livenessProbe"]) {
  const get = container[kind]?.httpGet;
  expectEq(`${kind}: GET /1 on the port http`, ["/1", "http"], [get?.path, get?.port]);
  expectEq(`${kind}: User-Agent curl/probe`, [{ name: "User-Agent", value: "curl/probe" }], get?.httpHeaders);
}

// A rollout refuses nothing: the pod goes on accepting for a while after SIGTERM, and the grace
// period covers that delay and the stop's time-out (10 s unless set).
const env = Object.fromEntries((container.env || []).map((e) => [e.name, e.value]));
const seconds = (name, otherwise) => (env[name] === undefined ? otherwise : Number(env[name]));
const delay = seconds("TOVIX_STOP_DELAY", 0);
const timeout = seconds("TOVIX_STOP_TIMEOUT", 10);
report(Number.isFinite(delay) && delay >= 1, "TOVIX_STOP_DELAY keeps accepting for a while after SIGTERM",
  env.TOVIX_STOP_DELAY);
report(Number.isFinite(timeout) && pod.terminationGracePeriodSeconds > delay + timeout,
  "the grace period is above the stop delay and the stop's time-out together",
  `${pod.terminationGracePeriodSeconds} s for ${delay} s + ${timeout} s`);
report(!("TOVIX_MEMORY_BUDGET" in env), "the memory budget is left to follow the container's limit");

const resources = container.resources || {};
for (const part of ["requests", "limits"]) {
  for (const what of ["cpu", "memory"]) {
    report(resources[part]?.[what] !== undefined, `${what} ${part} are set`);
  }
}

const security = container.securityContext || {};
expectEq("read-only root file system", true, security.readOnlyRootFilesystem);
expectEq("no privilege escalation", false, security.allowPrivilegeEscalation);
expectEq("every capability dropped, none added", [["ALL"], undefined], [security.capabilities?.drop, security.capabilities?.add]);
report(security.privileged !== true, "not privileged");
report(security.runAsNonRoot === true || pod.securityContext?.runAsNonRoot === true, "runs as non-root");
expectEq("runs as the image's user", imageUser, `${pod.securityContext?.runAsUser}:${pod.securityContext?.runAsGroup}`);

fs.mkdirSync(path.join(outDir, "config"), { recursive: true });
for (const [file, text] of Object.entries(configMap.data)) fs.writeFileSync(path.join(outDir, "config", file), text);
fs.writeFileSync(path.join(outDir, "pod.json"), JSON.stringify({ args, probe: container.readinessProbe.httpGet }));
