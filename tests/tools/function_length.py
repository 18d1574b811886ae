#!/usr/bin/env python3
"""No function outside tests/ is longer than 80 lines, except those ALLOWED names with a reason.

A function's length is counted from the first line of its signature to the line of its closing
brace, both included. The C++ files of the tree (.h, .cpp, .cc) are read by brace matching
after comments, string and character literals and preprocessor lines are blanked out; a brace
at namespace or class scope opens a function body when the text before it, since the last
declaration, has a parameter list and no '=' outside parentheses (so initialisers, enums and
lambdas bound to a variable are not functions). Lambdas and local classes count towards the
function they are written in. Constructor initialiser lists may hold braced member
initialisers.

Usage: function_length.py ROOT        check the tree
       function_length.py --list ROOT every function over the limit, longest first
Prints each function over the limit that ALLOWED leaves out, and each entry of ALLOWED that
no longer names a function over it (so the list only shrinks), and exits 1 if there is any;
2 on bad usage.
"""
import os
import re
import sys

LIMIT_LINES = 80
SUFFIXES = (".h", ".cpp", ".cc")
SKIP_DIRS = {"build", ".git", "node_modules", "tests"}

# "folder/file.cpp:Qualified::name" -> why it may stay longer than the limit. An entry whose
# function is split or shortened must go (the check says so).
ALLOWED = {
    "format/shapes.cpp:drawings": "a table: every drawing's points, read as one list",
    "python/module.cpp:PYBIND11_MODULE": "the module's bindings, a table read whole",
}

CONTAINER = re.compile(r"\b(namespace|class|struct|union)\b")
NOT_CODE = re.compile(r"\benum\b")
NAME_BEFORE_PARAMS = re.compile(r"((?:[A-Za-z_~][\w]*\s*::\s*)*(?:operator\s*[^\s(]+|operator\s*\(\s*\)|~?[A-Za-z_]\w*))\s*$")


def blank(text):
    """The text with comments, literals and preprocessor lines turned into spaces, line breaks
    kept, so that positions and line numbers stay those of the file."""
    out = list(text)
    i, n = 0, len(text)
    at_line_start = True

    def wipe(start, end):
        for k in range(start, end):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            end = i
            while end < n and (text[end] != "\n" or text[end - 1] == "\\"):
                end += 1
            wipe(i, end)
            i = end
            continue
        if c == "\n":
            at_line_start = True
            i += 1
            continue
        if not c.isspace():
            at_line_start = False
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            wipe(i, end)
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            wipe(i, end)
            i = end
        elif c == "R" and text.startswith('"', i + 1) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren]
            end = text.find(")" + delimiter + '"', open_paren)
            end = n if end < 0 else end + len(delimiter) + 2
            wipe(i, end)
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():
                i += 1  # a digit separator: 1'000'000
                continue
            end = i + 1
            while end < n and text[end] != c and text[end] != "\n":
                end += 2 if text[end] == "\\" else 1
            wipe(i, min(end + 1, n))
            i = end + 1
        else:
            i += 1
    return "".join(out)


def matching(code, open_at, opener="{", closer="}"):
    """The position of the bracket that closes the one at open_at."""
    depth = 0
    for k in range(open_at, len(code)):
        if code[k] == opener:
            depth += 1
        elif code[k] == closer:
            depth -= 1
            if depth == 0:
                return k
    return len(code) - 1


def top_level(header):
    """The header with everything inside parentheses, brackets and angle-free groups removed,
    keeping the outermost parentheses as '()'."""
    out, depth = [], 0
    for c in header:
        if c in "([":
            if depth == 0:
                out.append(c)
            depth += 1
        elif c in ")]":
            depth -= 1
            if depth == 0:
                out.append(c)
        elif depth == 0:
            out.append(c)
    return "".join(out)


def without_templates(flat):
    """The flat header without its template parameter lists: template <class S> names no class."""
    while True:
        start = flat.find("template")
        opening = flat.find("<", start)
        if start < 0 or opening < 0:
            return flat
        depth, k = 0, opening
        while k < len(flat):
            depth += {"<": 1, ">": -1}.get(flat[k], 0)
            if depth == 0:
                break
            k += 1
        flat = flat[:start] + flat[k + 1:]


def function_name(header):
    """The qualified name before the first top-level parameter list, or None."""
    flat = top_level(header)
    params = flat.find("(")
    if params < 0:
        return None
    match = NAME_BEFORE_PARAMS.search(flat[:params])
    return re.sub(r"\s+", "", match.group(1)) if match else None


def is_ctor_initialiser(header):
    """Whether the header ends inside a constructor's initialiser list: ') : member'."""
    flat = top_level(header)
    close = flat.find(")")
    return close >= 0 and re.match(r"\s*(noexcept\s*(\(\))?\s*)?:(?!:)", flat[close + 1:]) is not None


def functions(code, begin=0, end=None, scope=()):
    """(qualified name, first line, last line) of each function body in code[begin:end] at the
    namespace or class scope given."""
    end = len(code) if end is None else end
    found = []
    header_start = begin
    k = begin
    while k < end:
        c = code[k]
        if c in ";}":
            header_start = k + 1
        elif c == "(":
            k = matching(code, k, "(", ")")  # parameters, default arguments, requires clauses
        elif c == "{":
            header = code[header_start:k]
            close = matching(code, k)
            flat = without_templates(top_level(header))
            if is_ctor_initialiser(header) and re.search(r"[\w>]\s*$", flat):
                after = code[close + 1:end].lstrip()
                if after[:1] in (",", "{"):
                    k = close + 1
                    continue  # a braced member initialiser; the body comes later
            container = CONTAINER.search(flat)
            if NOT_CODE.search(flat) or ("=" in flat.replace("==", "") and not re.search(r"operator\s*\S*=", flat)):
                pass  # an enum or an initialiser
            elif container and "(" not in flat[:container.start()]:
                inner = scope
                if container.group(1) != "namespace":
                    tail = re.search(r"\b(?:class|struct|union)\s+(?:\w+\s+)*?([A-Za-z_]\w*)\s*(?:final\s*)?(?::[^{]*)?$", flat)
                    inner = scope + (tail.group(1),) if tail else scope
                found += functions(code, k + 1, close, inner)
            elif re.fullmatch(r"\s*extern\s*", flat):
                found += functions(code, k + 1, close, scope)
            else:
                name = function_name(header)
                if name:
                    first = k - len(header) + (len(header) - len(header.lstrip()))
                    qualified = "::".join(scope + (name,))
                    found.append((qualified, code.count("\n", 0, first) + 1, code.count("\n", 0, close) + 1))
            k = close
            header_start = close + 1
        k += 1
    return found


def long_functions(root):
    """(path:name, lines) of every function over the limit outside tests/."""
    result = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build") and not d.startswith("."))
        for name in sorted(files):
            if not name.endswith(SUFFIXES):
                continue
            path = os.path.relpath(os.path.join(folder, name), root)
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                code = blank(f.read())
            for qualified, first, last in functions(code):
                if last - first + 1 > LIMIT_LINES:
                    result.append((f"{path}:{qualified}", last - first + 1))
    return result


def self_test():
    """The parser on small sources: (source, expected (name, first line, last line))."""
    cases = [
        ("int f(int a) {\n  return a;\n}\n", [("f", 1, 3)]),
        ("namespace n {\nstruct S {\n    void g() const {\n    }\n};\n}\n", [("S::g", 3, 4)]),
        ("const int table[] = {1, 2};\nenum class E : int { a, b };\nvoid h()\n{\n}\n", [("h", 3, 5)]),
        ("S::S(int a)\n    : a_{a}, b_(a) {\n    x();\n}\n", [("S::S", 1, 4)]),
        ("void k() {\n    // }\n    auto s = \"}{\";\n    char c = '}';\n}\n", [("k", 1, 5)]),
        ("#define M(x) { x }\nauto r = R\"(})\";\nvoid m() {\n  auto l = [] { return 1; };\n}\n", [("m", 3, 5)]),
        ("bool operator==(A a, B b) {\n    return true;\n}\n", [("operator==", 1, 3)]),
        ("B below(int a, B best = {}) {\n    return best;\n}\n", [("below", 1, 3)]),
        ("template <class S>\nint run(const S& s) {\n    if constexpr (requires { s.go(); }) {\n    }\n}\n",
         [("run", 1, 5)]),
        ("template <typename T>\nT add(T a) {\n    return a;\n}\nextern \"C\" {\nint q() { return 1'000; }\n}\n",
         [("add", 1, 4), ("q", 6, 6)]),
        ("extern \"C\" int fuzz(const char* d) {\n    return 0;\n}\n", [("fuzz", 1, 3)]),
    ]
    for source, expected in cases:
        got = functions(blank(source))
        if got != expected:
            sys.exit(f"function_length: {source!r} gave {got}, not {expected}")


def main(argv):
    args = argv[1:]
    listing = bool(args) and args[0] == "--list"
    if listing:
        args = args[1:]
    if len(args) != 1 or args[0] in ("-h", "--help"):
        wanted = len(args) == 1
        print(__doc__.strip(), file=sys.stdout if wanted else sys.stderr)
        return 0 if wanted else 2
    self_test()
    found = long_functions(args[0])
    if listing:
        for key, lines in sorted(found, key=lambda item: -item[1]):
            print(f"{lines:5d}  {key}")
        return 0
    failed = False
    for key, lines in found:
        if key not in ALLOWED:
            print(f"{key}: {lines} lines, over {LIMIT_LINES}: split it, or add it to ALLOWED with a reason")
            failed = True
    over = {key for key, _ in found}
    for key in sorted(set(ALLOWED) - over):
        print(f"{key}: in ALLOWED but no longer over {LIMIT_LINES} lines (or gone): remove it")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
