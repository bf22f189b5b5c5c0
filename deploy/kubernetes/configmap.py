#!/usr/bin/env python3
"""Writes configmap.yaml beside this script from the example content and template, so that the
ConfigMap stays the examples byte for byte: python3 deploy/kubernetes/configmap.py"""
import pathlib

here = pathlib.Path(__file__).resolve().parent
examples = here.parent.parent / "examples"

HEADER = """\
# The content and the template that every tovix pod serves, mounted read-only at /etc/tovix.
# These are the examples of the source tree (written by configmap.py); for your own, replace
# this object with
#   kubectl create configmap tovix-content --from-file=content.json --from-file=template.html \\
#     --dry-run=client -o yaml
# and restart the pods (kubectl rollout restart deployment/tovix): the content is read at start.
apiVersion: v1
kind: ConfigMap
metadata:
  name: tovix-content
  labels:
    app.kubernetes.io/name: tovix
data:
"""


def block(name, text):
    """One key as a literal block scalar that keeps the text exactly, final line feed or not."""
    if text.endswith("\n\n") or text.startswith((" ", "\n")):
        raise SystemExit(f"{name}: leading blanks or several final line feeds need another YAML form")
    chomping = "|" if text.endswith("\n") else "|-"
    body = text[:-1] if text.endswith("\n") else text
    lines = "".join(f"    {line}\n" if line else "\n" for line in body.split("\n"))
    return f"  {name}: {chomping}\n{lines}"


out = HEADER
for name in ("content.json", "template.html"):
    out += block(name, (examples / name).read_text(encoding="utf-8"))
(here / "configmap.yaml").write_text(out, encoding="utf-8")
