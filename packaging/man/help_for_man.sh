#!/bin/sh
# ufhost --help or --version as help2man reads them: "Exit status:" heads a section of the
# page (help2man's *NAME* form), as "Environment:", "Files:" and "Examples:" do by themselves.
# Usage: help_for_man.sh UFHOST OPTION
"$1" "$2" | sed 's/^Exit status:$/*Exit status*/'
