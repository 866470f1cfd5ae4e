#!/bin/sh
# Writes the velotone(1) man page from the tool's own help: the overview from `velotone --help`
# (through help2man) and one section per command from `velotone COMMAND --help`.
# Usage: make_man.sh VELOTONE HELP2MAN OUT
set -eu
tool=$1
help2man=$2
out=$3
include=$out.include
roff() { sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"; }
{
  echo "[COMMANDS]"
  for cmd in $("$tool" --help | awk '/^Subcommands:/ { on = 1; next } on && NF { print $1 }'); do
    echo ".SS $cmd"
    echo ".nf"
    "$tool" "$cmd" --help | roff
    echo ".fi"
  done
  cat <<'TEXT'
[EXIT STATUS]
.TP
.B 0
success.
.TP
.B 1
a failure while processing (a file that cannot be written, a batch in which some files failed).
.TP
.B 2
a usage error: an unknown command or option, a value out of range, an unusable input file.
.TP
.B 128+N
stopped by signal N (130 for SIGINT, 143 for SIGTERM); the temporary output is removed.
[FILES]
IN and OUT may be
.B \-
for standard input and output: WAV or AU on a pipe (or headerless samples with \-\-raw); OUT
on standard output is WAV unless \-\-container says au or raw. An existing OUT is replaced only
with \-\-overwrite.
[EXAMPLES]
.nf
velotone gain song.wav quieter.wav \-\-gain \-6
velotone normalize song.wav loud.wav \-\-lufs \-14 \-\-true\-peak \-1
velotone stretch song.wav \- \-\-to\-bpm 128 | sox \-t wav \- \-d
velotone analyse ~/Music \-\-jsonl tags.jsonl \-\-resume
velotone loudness album/*.flac \-\-json
.fi
TEXT
} > "$include"
"$help2man" --no-info --no-discard-stderr --section=1 \
  --name="audio signal processing on files through the velotone library" \
  --include="$include" --output="$out" "$tool"
rm -f "$include"
