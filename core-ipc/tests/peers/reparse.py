"""Reads one JSON text a line with Python's json module and writes it back compactly."""
import json
import sys

data = sys.stdin.buffer.read().decode("utf-8")
lines = data.split("\n")
if lines and lines[-1] == "":
    lines.pop()
out = [json.dumps(json.loads(line), ensure_ascii=False, separators=(",", ":"), allow_nan=False) for line in lines]
sys.stdout.buffer.write(("\n".join(out) + "\n").encode("utf-8"))
