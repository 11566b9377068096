#!/usr/bin/env python3
"""Keeps the operator's documentation and the code in step.

  readme_reference_test.py <source root>

The documentation is README.md and the files of DOCS, read together; every
marker below may stand in any of them.

Configuration keys: every table that follows a line
"<!-- keys: FILE NAME -->" lists, in its first column, exactly the keys of
the JSON reader named NAME in FILE (the json::Struct whose name is NAME, its
json::required / defaulted / optional / member entries). Every reader of a
file that an operator writes is listed in CONFIGURATION_READERS and must have
its table.

Environment variables: the tables that follow "<!-- variables -->" list,
together, exactly the variables the process reads: every string literal in
src/ that is a whole variable name of the forms QOR_*, OTEL_*, BRIXEL_* or
NO_COLOR, except the names the server only writes into environments.

Each "<!-- example: NAME -->" block (or "<!-- example: NAME PATH -->", a file
of the production example) must be one JSON value whose objects use only
keys of the documented readers (checked for the readers named).

Start-up messages: the table after "<!-- startup-messages: FILE -->" lists, in
the backquoted items of its first column, exactly the forms of FILE's registry
(the literals between "// startup-messages: begin" and "end"): the texts a
failed start-up prints after "Error: ", "…" standing for the cause's words.
Every form begins with words of its own (none begins with "…", which would
take any text): the process tests check each message they reach against the
registry, so a message the code gains without a registry entry fails them,
and a registry entry gains a table row here. A form is still produced while its words stand in a string
literal of src/ outside the registry (composed texts are taken apart: the
"invalid request: " prefix of core errors, the Kind("...") form of agent
errors; operating-system and TLS-library texts are checked for their frame
only).

Answer codes: the table after "<!-- answer-codes: FOLDER... -->" lists, in
its first column, exactly the codes the sources of those folders answer with
as {"code":C,"error":…} (their error(STATUS, CODE) calls, the codes their
status switches return, and the form reader's constants), and in its second
column every status each is answered with. The per-file codes of an upload
(failure(CODE, …)) must stand in the documents' text. A table after
"<!-- codes: FILE NAME -->" lists, in the backquoted items of its first
column, exactly the strings of FILE's array NAME (NAME = {…}), or, where
FILE defines no such array, the codes its NAME{"CODE", …} bodies carry.

Links: every relative link of the documents (and of docs/development.md)
names a file that exists and, after "#", a heading of it (its anchor as the
repository's Markdown renderer makes it).

Prints every difference and exits 1 when there is one.
"""
import json
import pathlib
import re
import sys

# The documents an operator reads, in reading order.
DOCS = ["README.md", "docs/api.md", "docs/deploying.md", "docs/configuration.md"]

# The readers of the files an operator writes: (file, reader name).
CONFIGURATION_READERS = [
    ("src/apiserver/process/config.cpp", "Config"),
    ("src/apiserver/process/config.cpp", "Discovery"),
    ("src/ingress/config/control_config.cpp", "ControlConfig"),
    ("src/transport/tls.cpp", "TlsFiles"),
    ("src/core/runtime_profile.cpp", "RuntimeProfile"),
    ("src/core/runtime_profile.cpp", "Rootfs"),
    ("src/core/runtime_profile.cpp", "Bootstrap"),
    ("src/agent/config/agent_config.cpp", "AgentConfig"),
    ("src/agent/config/agent_config.cpp", "EmbeddedActivatorConfig"),
    ("src/agent/config/agent_config.cpp", "ActivatorConfig"),
    ("src/agent/config/agent_config.cpp", "DiscoveryConfig"),
    ("src/agent/core/network.cpp", "SandboxNetworkPolicy"),
    ("src/agent/core/network.cpp", "EgressAllow"),
    ("src/ingress/files/file_access.cpp", "FileAccessConfig"),
    ("src/ingress/files/file_access.cpp", "DirectoryConfig"),
    ("src/ingress/vornix/config.cpp", "VornixConfig"),
    ("src/ingress/accounts/config.cpp", "AccountConfig"),
    ("src/ingress/accounts/config.cpp", "OkwConfig"),
    ("src/ingress/accounts/config.cpp", "ModelConfig"),
    ("src/ingress/ssh/config.cpp", "SshConfig"),
    ("src/ingress/ssh/config.cpp", "KeyGrant"),
    ("src/ingress/config/proxy_route.cpp", "ProxyRoute"),
]

# Names that appear in src/ but are not read from the process environment:
# variables the server sets inside every environment it creates (refused in
# templates and create bodies), and a label.
NOT_READ = {
    "QOR_RUNTIME_ID": "set inside environments",
    "QOR_ENVIRONMENT_ID": "set inside environments",
    "QOR_AGENT_EXECUTION_HASH": "set inside environments",
    "QOR_OWNERSHIP_GENERATION": "set inside environments",
    "QOR_IMAGE_PROCESS_CONFIG": "set inside environments",
    "QOR_CHECKPOINT_STORAGE": "an environment label",
}

VARIABLE = re.compile(r'"((?:QOR|OTEL|BRIXEL)_[A-Z0-9_]*[A-Z0-9]|NO_COLOR)"')
READER = re.compile(r'json::Struct<[^;{]*?>\s*\w*\s*[{(]\s*"(\w+)"')
KEY = re.compile(r'json::(?:required|defaulted|optional|member)\(\s*"([^"]+)"')


REQUIRED = re.compile(r'json::required\(\s*"([^"]+)"')


def reader_keys(text, name, required=False):
    """The keys of the reader NAME in TEXT, in order (only the required ones
    with `required`); None when absent."""
    found = None
    for m in READER.finditer(text):
        if m.group(1) != name:
            continue
        if found is not None:
            raise SystemExit(f"two readers named {name} in one file")
        end = text.find("}};", m.end())
        if end < 0:
            end = text.find("});", m.end())
        found = (REQUIRED if required else KEY).findall(text[m.end():end])
    return found


def tables_after(docs, marker):
    """[(match, "file:line" of the marker, [first-column cells])] of the tables
    after each marker of the documents `docs`, {file: lines}."""
    out = []
    for doc, lines in docs.items():
        out.extend(tables_after_in(doc, lines, marker))
    return out


def tables_after_in(doc, lines, marker):
    out = []
    for i, line in enumerate(lines):
        m = marker.fullmatch(line.strip())
        if not m:
            continue
        cells = []
        j = i + 1
        while j < len(lines) and not lines[j].startswith("|"):
            if lines[j].strip():
                raise SystemExit(f"{doc}:{i + 1}: the marker is not followed by a table")
            j += 1
        for row in lines[j + 2:]:
            if not row.startswith("|"):
                break
            cell = row.split("|")[1].strip()
            code = re.fullmatch(r"`([^`]+)`", cell)
            if not code:
                raise SystemExit(f"{doc}: row without a `name` first: {row}")
            cells.append(code.group(1))
        out.append((m, f"{doc}:{i + 1}", cells))
    return out


LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
AGENT_KINDS = ("Invalid", "Unsupported", "NotReady", "Conflict", "Unavailable",
               "OutcomeUnknown")


def unescape(text):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), text)


def literals(code):
    """The string literals of C++ source `code`, adjacent ones joined."""
    code = re.sub(r"//[^\n]*", "", code)
    out = []
    last_end = None
    for m in LITERAL.finditer(code):
        value = unescape(m.group(1))
        if last_end is not None and not code[last_end:m.start()].strip():
            out[-1] += value
        else:
            out.append(value)
        last_end = m.end()
    return out


def registry_forms(text):
    begin = text.find("// startup-messages: begin")
    end = text.find("// startup-messages: end")
    if begin < 0 or end < begin:
        return None
    return literals(text[begin:end])


def fragments(form):
    """The words of `form` that a literal of the code must hold."""
    if re.fullmatch(r"[^()]+ \(os error \d+\)", form):
        return [" (os error "]  # the system's text in the code's frame
    if form.startswith("error:…"):
        return ["error:"]  # the TLS library's code and text
    m = re.fullmatch(r"(\w+)\(\"(.*)\"\)", form)
    if m and m.group(1) in AGENT_KINDS:
        return [m.group(1)] + fragments(m.group(2))
    if form.startswith("invalid request: "):
        return ["invalid request: "] + fragments(form[len("invalid request: "):])
    return [f for f in (part.strip() for part in form.split("…")) if len(f) >= 3]


def startup_messages(root, docs, problems):
    """Checks the table of start-up messages; returns how many forms it lists."""
    marker = re.compile(r"<!-- startup-messages: (\S+) -->")
    tables = [(doc, lines, i, marker.fullmatch(line.strip()))
              for doc, lines in docs.items() for i, line in enumerate(lines)
              if marker.fullmatch(line.strip())]
    if len(tables) != 1:
        problems.append(f"{', '.join(docs)}: exactly one table of start-up messages is needed")
        return 0
    doc, lines, at, m = tables[0]
    where = f"{doc}:{at + 1}"
    registry_file = root / m.group(1)
    if not registry_file.exists():
        problems.append(f"{where}: {m.group(1)} does not exist")
        return 0
    registry = registry_forms(registry_file.read_text())
    if registry is None:
        problems.append(f"{m.group(1)} has no startup-messages block")
        return 0
    listed = []
    for row in lines[at + 3:]:
        if not row.startswith("|"):
            break
        cell = row.split(" | ")[0].lstrip("| ")
        items = re.findall(r"`([^`]+)`", cell)
        if not items:
            problems.append(f"{doc}: a start-up message row without a `message`: {row}")
        listed.extend(items)
    for form in sorted(set(f for f in listed if listed.count(f) > 1)):
        problems.append(f"{where}: start-up message `{form}` listed twice")
    for form in registry:
        if form.startswith("…"):
            problems.append(f"{m.group(1)} registers `{form}`, which takes any text: "
                            "a form begins with words of its own")
        if form not in listed:
            problems.append(f"{m.group(1)} registers the start-up message `{form}`, "
                            f"which {where} lacks")
    for form in listed:
        if form not in registry:
            problems.append(f"{where} lists the start-up message `{form}`, "
                            f"which {m.group(1)} does not register")
    corpus = []
    for path in sorted((root / "src").rglob("*")):
        if path.suffix in (".cpp", ".hpp", ".h") and path != registry_file:
            corpus.extend(literals(path.read_text(errors="replace")))
    text = "\x00".join(corpus)
    for form in registry:
        for words in fragments(form):
            if words not in text:
                problems.append(f"the start-up message `{form}` is no longer produced: "
                                f"no string literal of src/ holds {words!r}")
    return len(listed)


ANSWER = re.compile(r'\berror\((\d{3}),\s*(?:"([A-Z][A-Z_]+)"|(k\w+)|(form\.error\(\)))\)')
SWITCH = re.compile(r'\bstatus = (\d{3});\s*return "([A-Z][A-Z_]+)";')
CONSTANT = re.compile(r'constexpr std::string_view (k\w+) = "([A-Z][A-Z_]+)";')
PER_FILE = re.compile(r'\bfailure\("([A-Z][A-Z_]+)"')


def answer_codes(root, docs, problems):
    """Checks the table of answer codes; returns how many codes it lists."""
    marker = re.compile(r"<!-- answer-codes: (.+) -->")
    found = [(doc, lines, i, m) for doc, lines in docs.items() for i, line in enumerate(lines)
             if (m := marker.fullmatch(line.strip()))]
    if len(found) != 1:
        problems.append("exactly one table of answer codes is needed")
        return 0
    doc, lines, at, m = found[0]
    where = f"{doc}:{at + 1}"
    sources = []
    for folder in m.group(1).split():
        if not (root / folder).is_dir():
            problems.append(f"{where}: {folder} is not a folder")
            continue
        sources += [path.read_text(errors="replace") for path in sorted((root / folder).rglob("*"))
                    if path.suffix in (".cpp", ".hpp")]
    text = "\n".join(re.sub(r"//[^\n]*", "", s) for s in sources)
    constants = dict(CONSTANT.findall(text))
    produced = set()  # (status, code)
    for status, code, constant, form in ANSWER.findall(text):
        if code:
            produced.add((status, code))
        elif constant:
            if constant not in constants:
                problems.append(f"error({status}, {constant}): no such code constant")
            else:
                produced.add((status, constants[constant]))
        else:  # the form reader's failures, each answered as it is
            produced.update((status, c) for c in constants.values()
                            if c in ("INVALID_MULTIPART", "MISSING_FILE", "TOO_MANY_FILES"))
    produced.update(SWITCH.findall(text))
    listed = {}
    for row in lines[at + 3:]:
        if not row.startswith("|"):
            break
        cells = [c.strip() for c in row.strip("|").split("|")]
        code = re.fullmatch(r"`([A-Z][A-Z_]+)`", cells[0])
        if not code:
            problems.append(f"{doc}: an answer-code row without a `CODE` first: {row}")
            continue
        if code.group(1) in listed:
            problems.append(f"{where}: the answer code {code.group(1)} listed twice")
        listed[code.group(1)] = set(re.findall(r"\b\d{3}\b", cells[1] if len(cells) > 1 else ""))
    for status, code in sorted(produced):
        if code not in listed:
            problems.append(f"the code answers {status} {code}, which {where} lacks")
        elif status not in listed[code]:
            problems.append(f"the code answers {code} with {status}, which {where} does not give")
    for code in listed:
        if not any(c == code for _, c in produced):
            problems.append(f"{where} lists {code}, which nothing in {m.group(1)} answers")
    prose = "\n".join("\n".join(lines) for lines in docs.values())
    for code in sorted(set(PER_FILE.findall(text))):
        if f"`{code}`" not in prose:
            problems.append(f"the per-file upload code {code} is in no document")
    return len(listed)


def code_tables(root, docs, problems):
    """Checks every "codes" table; returns how many codes they list."""
    marker = re.compile(r"<!-- codes: (\S+) (\w+) -->")
    count = 0
    for doc, lines in docs.items():
        for at, line in enumerate(lines):
            m = marker.fullmatch(line.strip())
            if not m:
                continue
            where = f"{doc}:{at + 1}"
            path = root / m.group(1)
            if not path.exists():
                problems.append(f"{where}: {m.group(1)} does not exist")
                continue
            text = re.sub(r"//[^\n]*", "", path.read_text(errors="replace"))
            array = re.search(rf"\b{m.group(2)}\s*=?\s*\{{([^;]*)\}};", text)
            if array:
                codes = re.findall(r'"([^"]+)"', array.group(1))
            else:
                codes = re.findall(rf'\b{m.group(2)}\{{\s*"([A-Z][A-Z_]+)"', text)
            if not codes:
                problems.append(f"{where}: {m.group(1)} has no codes named {m.group(2)}")
                continue
            listed = []
            for row in lines[at + 3:]:
                if not row.startswith("|"):
                    break
                items = re.findall(r"`([^`]+)`", row.strip("|").split("|")[0])
                if not items:
                    problems.append(f"{doc}: a code row without a `code` first: {row}")
                listed.extend(items)
            for code in codes:
                if code not in listed:
                    problems.append(f"{m.group(1)} has the code {code}, which {where} lacks")
            for code in listed:
                if code not in codes:
                    problems.append(f"{where} lists {code}, which {m.group(1)} does not have")
            count += len(listed)
    return count


LINK = re.compile(r"\]\(([^)\s]+)\)")
FENCE_OR_INDENT = re.compile(r"^(    |\t)")


def anchors(text):
    """The anchors of the Markdown headings of `text`: lower case, without
    punctuation but "-" and "_", blanks as "-", repeats numbered."""
    out, seen = set(), {}
    for line in text.splitlines():
        m = re.match(r"#{1,6} (.*)", line)
        if not m:
            continue
        slug = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        out.add(slug if n == 0 else f"{slug}-{n}")
    return out


def links(root, problems):
    """Checks the relative links; returns how many there are."""
    count = 0
    for doc in DOCS + ["docs/development.md"]:
        path = root / doc
        for number, line in enumerate(path.read_text().splitlines(), 1):
            if FENCE_OR_INDENT.match(line):
                continue
            for target in LINK.findall(line):
                if re.match(r"[a-z]+:", target):
                    continue
                count += 1
                file, _, anchor = target.partition("#")
                linked = (path.parent / file).resolve() if file else path
                if not linked.exists():
                    problems.append(f"{doc}:{number}: the link {target} names no file")
                elif anchor and linked.suffix == ".md" and anchor not in anchors(linked.read_text()):
                    problems.append(f"{doc}:{number}: the link {target} names no heading")
    return count


def main():
    root = pathlib.Path(sys.argv[1])
    docs = {doc: (root / doc).read_text().splitlines() for doc in DOCS}
    problems = []

    # --- configuration keys ---------------------------------------------------
    documented = {}
    for m, at, cells in tables_after(docs, re.compile(r"<!-- keys: (\S+) (\w+) -->")):
        key = (m.group(1), m.group(2))
        if key in documented:
            problems.append(f"{at}: a second table for {key[1]} of {key[0]}")
        documented[key] = (at, cells)
    for file, name in CONFIGURATION_READERS:
        if (file, name) not in documented:
            problems.append(f"no document has a key table for {name} ({file})")
    for (file, name), (at, cells) in documented.items():
        path = root / file
        if not path.exists():
            problems.append(f"{at}: {file} does not exist")
            continue
        keys = reader_keys(path.read_text(), name)
        if keys is None:
            problems.append(f"{at}: {file} has no reader named {name}")
            continue
        for k in keys:
            if k not in cells:
                problems.append(f"{name} ({file}) reads the key `{k}`, which {at} lacks")
        for c in cells:
            if c not in keys:
                problems.append(f"{at} lists `{c}`, which {name} ({file}) does not read")
        if len(set(cells)) != len(cells):
            problems.append(f"{at}: a key listed twice")

    # --- environment variables ------------------------------------------------
    read = {}
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h"):
            continue
        for m in VARIABLE.finditer(path.read_text(errors="replace")):
            read.setdefault(m.group(1), str(path.relative_to(root)))
    for name in NOT_READ:
        if name not in read:
            problems.append(f"{name} is no longer in src/: drop it from NOT_READ")
        read.pop(name, None)
    listed = {}
    for _, at, cells in tables_after(docs, re.compile(r"<!-- variables -->")):
        for c in cells:
            if c in listed:
                problems.append(f"{at}: `{c}` listed twice")
            listed[c] = at
    if not listed:
        problems.append("no document has a variable table")
    for name, where in sorted(read.items()):
        if name not in listed:
            problems.append(f"{where} reads {name}, which the variable tables lack")
    for name, at in sorted(listed.items()):
        if name not in read:
            problems.append(f"{at} lists {name}, which nothing in src/ reads")

    # --- example files --------------------------------------------------------
    sources = {name: (root / file).read_text() for file, name in CONFIGURATION_READERS}
    examples = 0
    for doc, lines in docs.items():
        examples += check_examples(doc, lines, sources, problems)
    if examples == 0:
        problems.append("no document has an example file")

    # --- start-up messages ----------------------------------------------------
    forms = startup_messages(root, docs, problems)
    codes = answer_codes(root, docs, problems) + code_tables(root, docs, problems)
    linked = links(root, problems)

    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"PASS: {len(documented)} key tables, {len(listed)} variables, "
          f"{examples} example files, {forms} start-up messages, {codes} answer codes, "
          f"{linked} links")
    return 0


def check_examples(doc, lines, sources, problems):
    """Checks the example files of one document; returns how many it has."""
    count = 0
    for i, line in enumerate(lines):
        m = re.fullmatch(r"<!-- example: (\w+)(?: /\S+)? -->", line.strip())
        if not m:
            continue
        count += 1
        block = []
        for row in lines[i + 1:]:
            if row.startswith("    ") or (not row.strip() and not block):
                block.append(row[4:])
            else:
                break
        try:
            value = json.loads("\n".join(block))
        except ValueError as e:
            problems.append(f"{doc}:{i + 1}: the example is not JSON: {e}")
            continue
        if m.group(1) not in sources and m.group(1) != "ProxyRoutes":
            problems.append(f"{doc}:{i + 1}: no reader named {m.group(1)}")
            continue
        if m.group(1) == "ProxyRoutes":
            checks = [("ProxyRoute", v) for v in value]
        else:
            checks = [(m.group(1), value)]
        nested = {
            "Config": {"discovery": "Discovery", "ingress_control": "ControlConfig",
                       "runtime_profile": "RuntimeProfile"},
            "ControlConfig": {"tls": "TlsFiles"},
            "AgentConfig": {"embedded": "EmbeddedActivatorConfig", "activator": "ActivatorConfig"},
            "EmbeddedActivatorConfig": {"sandbox_network": "SandboxNetworkPolicy"},
            "AccountConfig": {"okw": "OkwConfig", "litellm": "ModelConfig"},
            "FileAccessConfig": {"directory": "DirectoryConfig"},
        }
        while checks:
            name, obj = checks.pop()
            keys = reader_keys(sources[name], name)
            if not isinstance(obj, dict):
                problems.append(f"{doc}:{i + 1}: {name} is not an object")
                continue
            for k, v in obj.items():
                if k not in keys:
                    problems.append(f"{doc}:{i + 1}: {name} has no key `{k}`")
                elif k in nested.get(name, {}) and v is not None:
                    checks.append((nested[name][k], v))
            for k in reader_keys(sources[name], name, required=True):
                if k not in obj:
                    problems.append(f"{doc}:{i + 1}: {name} lacks its required key `{k}`")
    return count


if __name__ == "__main__":
    sys.exit(main())
