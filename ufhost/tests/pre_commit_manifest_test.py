#!/usr/bin/env python3
"""The repository's .pre-commit-hooks.yaml as the pre-commit framework reads it, without the
framework: a list of hooks, each with the keys pre-commit documents for a hook's manifest and
no other, the required ones among them, a language it knows; the hook ufhost-check runs
`ufhost --check` on the names ending in .exp. Its entry is run as pre-commit runs it (the
entry split as a shell would, then the matching staged names) with the built ufhost on PATH:
an unnumbered part fails it and is named, a numbered one passes. The README's
.pre-commit-config.yaml names that hook.

    pre_commit_manifest_test.py MANIFEST README UFHOST SCRATCH
"""
import os
import re
import shlex
import shutil
import subprocess
import sys

MANIFEST, README, UFHOST, SCRATCH = sys.argv[1:5]
HOOK_ID = "ufhost-check"
# A hook's keys in .pre-commit-hooks.yaml, as pre-commit's documentation lists them.
REQUIRED = {"id", "name", "entry", "language"}
OPTIONAL = {"files", "exclude", "types", "types_or", "exclude_types", "always_run", "fail_fast",
            "verbose", "pass_filenames", "require_serial", "description", "language_version",
            "minimum_pre_commit_version", "args", "stages"}
LANGUAGES = {"conda", "coursier", "dart", "docker", "docker_image", "dotnet", "fail", "golang",
             "haskell", "julia", "lua", "node", "perl", "python", "r", "ruby", "rust", "swift",
             "pygrep", "script", "system"}

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def load_yaml(text, what):
    try:
        import yaml
    except ImportError:
        return load_flat_list(text, what)
    return yaml.safe_load(text)


def load_flat_list(text, what):
    """Without PyYAML: a list of mappings of plain scalars, one `key: value` a line, the
    form this manifest keeps to; anything else is reported as unread."""
    hooks = []
    for line in text.splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        match = re.fullmatch(r"(- |  )([a-z_]+): (.+)", line)
        if not match:
            failures.append(f"{what}: a line the fallback reader cannot read: {line!r}")
            continue
        if match[1] == "- ":
            hooks.append({})
        elif not hooks:
            failures.append(f"{what}: a key before the first hook: {line!r}")
            continue
        hooks[-1][match[2]] = match[3]
    return hooks


with open(MANIFEST, encoding="utf-8") as file:
    hooks = load_yaml(file.read(), MANIFEST)
check(isinstance(hooks, list) and hooks, f"{MANIFEST} is not a list of hooks: {hooks!r}")
hooks = hooks if isinstance(hooks, list) else []
for hook in hooks:
    if not isinstance(hook, dict):
        check(False, f"a hook that is no mapping: {hook!r}")
        continue
    name = hook.get("id", hook)
    check(REQUIRED <= hook.keys(), f"{name}: lacks {sorted(REQUIRED - hook.keys())}")
    check(hook.keys() <= REQUIRED | OPTIONAL,
          f"{name}: keys pre-commit does not know: {sorted(hook.keys() - REQUIRED - OPTIONAL)}")
    for key in REQUIRED | {"files", "exclude", "description"}:
        check(key not in hook or isinstance(hook[key], str) and hook[key],
              f"{name}: {key} is not a text: {hook.get(key)!r}")
    check(hook.get("language") in LANGUAGES, f"{name}: unknown language {hook.get('language')!r}")
    for key in ("files", "exclude"):
        if isinstance(hook.get(key), str):
            try:
                re.compile(hook[key])
            except re.error as error:
                check(False, f"{name}: {key} is no regular expression: {error}")

ids = [hook.get("id") for hook in hooks if isinstance(hook, dict)]
check(len(ids) == len(set(ids)), f"hooks share an id: {ids}")
hook = next((hook for hook in hooks if isinstance(hook, dict) and hook.get("id") == HOOK_ID), {})
check(hook, f"{MANIFEST} has no hook {HOOK_ID}: {ids}")
entry = shlex.split(hook.get("entry", ""))
check(entry[:2] == ["ufhost", "--check"], f"{HOOK_ID}: entry {hook.get('entry')!r}")
# An installed program, found on PATH: nothing for pre-commit to install.
check(hook.get("language") == "system", f"{HOOK_ID}: language {hook.get('language')!r}")
check(hook.get("pass_filenames", True) is True, f"{HOOK_ID}: the staged names are not passed")
files = re.compile(hook.get("files", "") if isinstance(hook.get("files"), str) else "")
staged = ["a b.exp", "sub/dir/numbered.exp", "notes.txt", "part.exp.bak", "part.expr", "exp"]
matched = [path for path in staged if files.search(path)]
check(matched == ["a b.exp", "sub/dir/numbered.exp"],
      f"{HOOK_ID}: files {files.pattern!r} matches {matched}")

# The entry as pre-commit runs it, in the repository's top folder, on the matching names.
shutil.rmtree(SCRATCH, ignore_errors=True)
os.makedirs(os.path.join(SCRATCH, "sub", "dir"))
parts = {"a b.exp": "p3=1\np5=p3\n", "sub/dir/numbered.exp": "p0=1\np1=p0\n"}
for path, text in parts.items():
    with open(os.path.join(SCRATCH, path), "w", encoding="utf-8") as part:
        part.write(text)
environment = dict(os.environ, PATH=os.path.dirname(os.path.abspath(UFHOST)) + os.pathsep +
                   os.environ.get("PATH", ""))
runs = ((list(parts), 8, "a b.exp\n"), (["sub/dir/numbered.exp"], 0, "")) if entry else ()
for names, status, named in runs:
    command = entry + hook.get("args", []) + names
    result = subprocess.run(command, cwd=SCRATCH, env=environment, capture_output=True,
                            text=True, timeout=30)
    check(result.returncode == status and result.stdout == named,
          f"{command}: status {result.returncode}, not {status}; named {result.stdout!r}, "
          f"not {named!r}: {result.stderr}")

# The README's .pre-commit-config.yaml: a repository whose hooks are this one.
with open(README, encoding="utf-8") as file:
    readme = file.read()
blocks = [block for block in re.findall(r"```yaml\n(.*?)```", readme, re.S) if "repos:" in block]
check(len(blocks) == 1, f"{README}: {len(blocks)} .pre-commit-config.yaml blocks, not one")
try:
    import yaml
    config = yaml.safe_load(blocks[0]) if blocks else {}
    config_ids = [h.get("id") for repo in config.get("repos", []) for h in repo.get("hooks", [])]
    check(all(isinstance(repo.get("rev"), str) and repo.get("repo")
              for repo in config.get("repos", [])),
          f"{README}: a repository without repo or rev: {config}")
except ImportError:
    config_ids = re.findall(r"- id: (\S+)", blocks[0] if blocks else "")
check(config_ids == [HOOK_ID], f"{README}: the configuration's hooks are {config_ids}")

if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)
