"""Prints a JSON document the way the readable goldens hold it.

Every value that fits the line width stays on one line, and so does an
object of scalars and lists of scalars (one record: an allocation, a
kernel's specialization or metadata); a longer object puts one member per line, a
longer list of records one record per line, and a longer list of numbers as
many numbers per line as fit. Keys keep their
order, so the output is a pure function of the document and a change to it
shows as a few changed lines.

usage: pretty_json.py IN OUT
"""

import json
import sys

WIDTH = 100


def compact(value):
    return json.dumps(value, separators=(", ", ": "))


def scalar(value):
    return not isinstance(value, (dict, list))


def flat_record(value):
    """An object of scalars and lists of scalars: one record, kept on one line
    whatever its length."""
    return isinstance(value, dict) and all(
        scalar(v) or (isinstance(v, list) and all(scalar(x) for x in v)) for v in value.values())


def pretty(value, indent, lead=0):
    """`value` at `indent`, its first line after `lead` characters of a key."""
    flat = compact(value)
    if scalar(value) or indent + lead + len(flat) <= WIDTH or flat_record(value):
        return flat
    inner = " " * (indent + 2)
    if isinstance(value, dict):
        members = [f"{inner}{json.dumps(k)}: {pretty(v, indent + 2, len(json.dumps(k)) + 2)}"
                   for k, v in value.items()]
        return "{\n" + ",\n".join(members) + "\n" + " " * indent + "}"
    if all(scalar(v) for v in value):
        lines, line = [], ""
        for item in (compact(v) for v in value):
            if line and len(inner) + len(line) + len(item) + 2 > WIDTH:
                lines.append(inner + line + ",")
                line = ""
            line = f"{line}, {item}" if line else item
        lines.append(inner + line)
        return "[\n" + "\n".join(lines) + "\n" + " " * indent + "]"
    return ("[\n" + ",\n".join(inner + pretty(v, indent + 2) for v in value) + "\n" +
            " " * indent + "]")


def main():
    with open(sys.argv[1], encoding="utf-8") as source:
        document = json.load(source)
    text = pretty(document, 0) + "\n"
    # Only the layout changes: the text reads back as the same document.
    if json.loads(text) != document:
        sys.exit(f"{sys.argv[1]}: the readable form does not read back as the document")
    with open(sys.argv[2], "w", encoding="utf-8", newline="\n") as out:
        out.write(text)


if __name__ == "__main__":
    main()
