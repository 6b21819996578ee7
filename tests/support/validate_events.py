#!/usr/bin/env python3
"""Checks JSON Lines (the event stream, the history) against a JSON Schema.

   validate_events.py SCHEMA FILE

Every line must be one whole JSON object that the schema accepts. Prints
"FILE:LINE: why" for each line that is not, and exits 1; 0 when all are.
"""
import json
import sys

import jsonschema


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema)
    bad = 0
    with open(sys.argv[2], encoding="utf-8") as f:
        data = f.read()
    if data and not data.endswith("\n"):
        print(f"{sys.argv[2]}: the last line is not whole", file=sys.stderr)
        bad += 1
    for number, line in enumerate(data.splitlines(), 1):
        try:
            event = json.loads(line)
        except json.JSONDecodeError as e:
            print(f"{sys.argv[2]}:{number}: not JSON: {e}", file=sys.stderr)
            bad += 1
            continue
        errors = sorted(validator.iter_errors(event), key=lambda e: list(e.path))
        for error in errors:
            print(f"{sys.argv[2]}:{number}: {error.message}", file=sys.stderr)
        bad += bool(errors)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
