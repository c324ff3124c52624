#!/usr/bin/env bash
# The include check finds each forbidden arrow, and passes a tree with only allowed ones.
# Usage: check_layers_test.sh CHECK_SCRIPT
set -uo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

plant() {  # plant FILE LINE...
  mkdir -p "$tree/$(dirname "$1")"
  local f=$1
  shift
  printf '%s\n' "$@" >"$tree/$f"
}

# Allowed arrows only: the check passes.
plant src/core/a.cpp '#include "core/error.h"' '#include <string>'
plant src/native/linux/b.cpp '#include "native/bridge.h"' '#include <gio/gio.h>' '#include "core/log.h"'
plant src/shell/c.cpp '#include "native/bridge.h"' '#include "observer/focus.h"' '#include "relay/relay.h"'
plant src/relay/d.cpp '#include "core/http.h"'
plant src/window/e.cpp '#include "shell/app.h"' '#include <gtk/gtk.h>' '#include "core/log.h"'
plant src/mail/f.cpp '#include "core/utf8.h"' '#include <glib.h>' '#include <gmime/gmime.h>'
plant src/service/g.cpp '#include "privacy/privacy.h"' '#include "core/http.h"'
plant src/observer/h.cpp '#include "native/front.h"' '#include "privacy/privacy.h"'
plant src/native/fake/i.cpp '#include "native/linux/secret_store.h"'
plant src/privacy/j.cpp '#include "privacy/privacy.h"' '#include <re2/re2.h>'
plant src/main.cpp '#include "window/window.h"' '#include "native/linux/x11.h"'
if ! out=$(bash "$check" "$tree"); then
  echo "allowed arrows were refused:"
  echo "$out"
  exit 1
fi

# file | include line | what the report names
cases=(
  'src/core/x.cpp|#include "shell/app.h"|src/core/x.cpp:1: includes shell/app.h'
  'src/core/x.h|  #  include "relay/relay.h"|src/core/x.h:1: includes relay/relay.h'
  'src/native/linux/x.cpp|#include "observer/focus.h"|src/native/linux/x.cpp:1: includes observer/focus.h'
  'src/native/fake/x.cpp|#include "shell/app.h"|src/native/fake/x.cpp:1: includes shell/app.h'
  'src/native/bridge2.h|#include "window/window.h"|src/native/bridge2.h:1: includes window/window.h'
  'src/shell/x.cpp|#include "window/window.h"|src/shell/x.cpp:1: includes window/window.h'
  'src/shell/x.cpp|#include "service/server.h"|src/shell/x.cpp:1: includes service/server.h'
  'src/shell/x.cpp|#include "native/linux/x11.h"|src/shell/x.cpp:1: includes native/linux/x11.h'
  'src/shell/x.cpp|#include <libsecret/secret.h>|src/shell/x.cpp:1: includes libsecret/secret.h'
  'src/shell/x.cpp|#include <gio/gio.h>|src/shell/x.cpp:1: includes gio/gio.h'
  'src/relay/x.cpp|#include "shell/app.h"|src/relay/x.cpp:1: includes shell/app.h'
  'src/window/x.cpp|#include "native/linux/window_frame.h"|src/window/x.cpp:1: includes native/linux/window_frame.h'
  'src/window/x.cpp|#include "service/server.h"|src/window/x.cpp:1: includes service/server.h'
  'src/window/x.cpp|#include "native/platform.h"|src/window/x.cpp:1: includes native/platform.h'
  'src/core/x.cpp|#include <gtk/gtk.h>|src/core/x.cpp:1: includes gtk/gtk.h'
  'src/native/x.h|#include "native/linux/x11.h"|src/native/x.h:1: includes native/linux/x11.h'
  'src/shell/x.cpp|#include <glib.h>|src/shell/x.cpp:1: includes glib.h'
  'src/mail/x.cpp|#include "shell/app.h"|src/mail/x.cpp:1: includes shell/app.h'
  'src/mail/x.cpp|#include <gtk/gtk.h>|src/mail/x.cpp:1: includes gtk/gtk.h'
  'src/observer/x.cpp|#include "native/linux/x11.h"|src/observer/x.cpp:1: includes native/linux/x11.h'
  'src/observer/x.cpp|#include "shell/app.h"|src/observer/x.cpp:1: includes shell/app.h'
  'src/observer/x.cpp|#include <gio/gio.h>|src/observer/x.cpp:1: includes gio/gio.h'
  'src/privacy/x.cpp|#include "observer/focus.h"|src/privacy/x.cpp:1: includes observer/focus.h'
  'src/service/x.cpp|#include "shell/app.h"|src/service/x.cpp:1: includes shell/app.h'
  'src/service/x.cpp|#include "native/bridge.h"|src/service/x.cpp:1: includes native/bridge.h'
  'src/relay/x.cpp|#include "mail/message.h"|src/relay/x.cpp:1: includes mail/message.h'
  'src/newplace/x.cpp|#include <string>|src/newplace: no line in the layer table'
)
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r file line want <<<"$c"
  rm -rf "$tree/src.bad" && cp -r "$tree/src" "$tree/src.bad"
  plant "$file" "$line"
  if out=$(bash "$check" "$tree"); then
    echo "not refused: $file: $line"
    failed=1
  elif ! grep -qF "$want" <<<"$out"; then
    echo "refused without naming it: $file: $line"
    echo "$out"
    failed=1
  fi
  rm -rf "$tree/src" && mv "$tree/src.bad" "$tree/src"
done
[ "$failed" = 0 ] && echo "${#cases[@]} arrows refused, allowed ones passed"
exit "$failed"
