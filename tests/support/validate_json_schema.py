#!/usr/bin/python3
"""Validates documents against a JSON Schema with the Debian python3-jsonschema package.

usage: validate_json_schema.py SCHEMA [--yaml] [--lines] < INPUT
       validate_json_schema.py --batch < CASES

Reads one JSON document from standard input (with --lines, one per line; with --yaml,
one YAML document read by the YAML 1.2 core schema, as ventrel's reader reads it).
Prints "valid" or each error and exits 0 when valid, 1 when not.

With --batch, each input line is a JSON object {"schema": PATH, "yaml": TEXT}; each
output line is "valid" or "invalid: " and the first error, in input order.

A YAML text is a document only when it holds exactly one; a key given twice in one
mapping is refused, as an editor flags it.
"""
import json
import re
import sys

import jsonschema
import jsonschema.validators


def yaml_12_loader():
    import yaml

    class Loader(yaml.SafeLoader):
        pass

    # YAML 1.2 core schema: only true/false in three casings are booleans, only
    # decimal, 0o and 0x integers; yes/no/on/off and sexagesimal numbers are text.
    Loader.yaml_implicit_resolvers = {}
    resolvers = [
        ("tag:yaml.org,2002:null", r"^(?:~|null|Null|NULL|)$", list("~nN") + [""]),
        ("tag:yaml.org,2002:bool", r"^(?:true|True|TRUE|false|False|FALSE)$", list("tTfF")),
        ("tag:yaml.org,2002:int", r"^(?:[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)$",
         list("-+0123456789")),
        ("tag:yaml.org,2002:float",
         r"^(?:[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?"
         r"|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))$", list("-+.0123456789")),
    ]
    for tag, pattern, first in resolvers:
        Loader.add_implicit_resolver(tag, re.compile(pattern), first)

    def construct_mapping(loader, node, deep=False):
        keys = set()
        for key_node, _ in node.value:
            key = loader.construct_object(key_node, deep=True)
            if key in keys:
                raise yaml.constructor.ConstructorError(
                    None, None, f"duplicate key {key!r}", key_node.start_mark)
            keys.add(key)
        mapping = yaml.SafeLoader.construct_mapping(loader, node, deep=True)
        return {str(k): v for k, v in mapping.items()}

    Loader.add_constructor("tag:yaml.org,2002:map", construct_mapping)

    def construct_int(loader, node):
        text = loader.construct_scalar(node)
        if text.startswith("0o"):
            return int(text[2:], 8)
        if text.startswith("0x"):
            return int(text[2:], 16)
        return int(text)

    Loader.add_constructor("tag:yaml.org,2002:int", construct_int)
    return Loader


def load_yaml(text):
    """The one document of a YAML text as JSON-like data; raises ValueError otherwise."""
    import yaml
    loader = yaml_12_loader()
    try:
        documents = list(yaml.load_all(text, Loader=loader))
    except (yaml.YAMLError, TypeError) as e:
        raise ValueError("not YAML: " + str(e).replace("\n", " "))
    if len(documents) != 1:
        raise ValueError(f"{len(documents)} documents, not one")
    return documents[0]


def validator_of(path, cache={}):
    if path not in cache:
        with open(path, encoding="utf-8") as f:
            schema = json.load(f)
        cls = jsonschema.validators.validator_for(schema)
        cls.check_schema(schema)
        cache[path] = cls(schema, format_checker=cls.FORMAT_CHECKER)
    return cache[path]


def batch():
    for line in sys.stdin.read().splitlines():
        if not line.strip():
            continue
        case = json.loads(line)
        try:
            document = load_yaml(case["yaml"])
        except ValueError as e:
            print("invalid: " + str(e))
            continue
        error = next(iter(validator_of(case["schema"]).iter_errors(document)), None)
        print("valid" if error is None else "invalid: " + error.message.replace("\n", " "))
    return 0


def main():
    args = sys.argv[1:]
    if args == ["--batch"]:
        return batch()
    schema_path = args[0]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    cls = jsonschema.validators.validator_for(schema)
    cls.check_schema(schema)
    validator = cls(schema, format_checker=cls.FORMAT_CHECKER)
    text = sys.stdin.read()
    if "--yaml" in args:
        try:
            documents = [load_yaml(text)]
        except ValueError as e:
            print(e)
            return 1
    elif "--lines" in args:
        documents = [json.loads(line) for line in text.splitlines() if line.strip()]
    else:
        documents = [json.loads(text)]
    errors = [e for d in documents for e in validator.iter_errors(d)]
    for e in errors:
        print("/".join(str(p) for p in e.absolute_path) + ":", e.message)
    if not errors:
        print("valid")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
