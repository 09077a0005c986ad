#!/usr/bin/python3
# A GTK 3 window with one text field. Reads commands on stdin, one a line:
#   text   -> prints the field's text as one JSON string line
#   clear  -> empties the field, prints "ok"
#   set S  -> the field holds the JSON string S with the cursor at its end, prints "ok"
# and prints "ready" once the window is shown and the field has the focus.
import json
import warnings
import sys

import gi

gi.require_version("Gtk", "3.0")
warnings.filterwarnings("ignore", category=DeprecationWarning)
from gi.repository import GLib, Gtk  # noqa: E402

window = Gtk.Window(title="Orvi test field")
window.set_wmclass("orvi-field", "OrviField")
window.set_default_size(400, 200)
view = Gtk.TextView()
window.add(view)
window.connect("destroy", Gtk.main_quit)


def answer(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def on_input(source, condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    command = line.strip()
    buffer = view.get_buffer()
    if command == "text":
        answer(json.dumps(buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)))
    elif command == "clear":
        buffer.set_text("")
        answer("ok")
    elif command.startswith("set "):
        buffer.set_text(json.loads(command[4:]))
        buffer.place_cursor(buffer.get_end_iter())
        answer("ok")
    return True


def on_shown(*_):
    view.grab_focus()
    GLib.timeout_add(100, lambda: answer("ready") and False)


window.connect("map-event", on_shown)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
window.show_all()
Gtk.main()
