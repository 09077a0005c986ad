#!/usr/bin/python3
# A GTK 3 window with a multi-line text field, a password entry, a hidden entry that the
# program itself exposes as a plain entry (its accessible role set after the visibility, as some
# programs do) and a button, reachable over AT-SPI2. Commands on stdin, one a line:
#   text      -> the text field's text as one JSON string line
#   password  -> moves the focus to the password entry, prints "ok"
#   masked    -> moves the focus to the hidden plain entry, prints "ok"
#   secret    -> the hidden plain entry's text as one JSON string line
#   field     -> moves the focus back to the text field, prints "ok"
#   button    -> moves the focus to the button, prints "ok"
#   presses   -> how often the button was pressed, one line
#   close     -> destroys the window
# Prints "ready" once the window is shown and the text field has the focus.
import json
import sys
import warnings

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Atk", "1.0")
warnings.filterwarnings("ignore", category=DeprecationWarning)
from gi.repository import Atk, GLib, Gtk  # noqa: E402

window = Gtk.Window(title="Orvi form")
window.set_wmclass("orvi-form", "OrviForm")
window.set_default_size(400, 240)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
view = Gtk.TextView()
view.set_size_request(380, 160)
secret = Gtk.Entry()
secret.set_visibility(False)
secret.set_text("hunter2")
masked = Gtk.Entry()
masked.set_visibility(False)
masked.get_accessible().set_role(Atk.Role.ENTRY)
box.pack_start(view, True, True, 0)
box.pack_start(secret, False, False, 0)
button = Gtk.Button(label="Senden")
presses = [0]
button.connect("clicked", lambda *_: presses.__setitem__(0, presses[0] + 1))
box.pack_start(masked, False, False, 0)
box.pack_start(button, False, False, 0)
window.add(box)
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
    elif command == "password":
        secret.grab_focus()
        answer("ok")
    elif command == "masked":
        masked.grab_focus()
        answer("ok")
    elif command == "secret":
        answer(json.dumps(masked.get_text()))
    elif command == "field":
        view.grab_focus()
        answer("ok")
    elif command == "button":
        button.grab_focus()
        answer("ok")
    elif command == "presses":
        answer(str(presses[0]))
    elif command == "close":
        window.destroy()
    return True


def on_shown(*_):
    view.grab_focus()
    GLib.timeout_add(300, lambda: answer("ready") and False)


window.connect("map-event", on_shown)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
window.show_all()
Gtk.main()
