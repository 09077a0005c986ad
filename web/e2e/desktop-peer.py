#!/usr/bin/python3
# Desktop peers of the end-to-end runners, in another process than the program:
#
#   desktop-peer.py entry
#       A GTK 3 window "Orvi entry" with one Gtk.Entry that has the focus. Prints
#       "ready <window id>" once it is mapped. Commands on stdin, one a line:
#         text          -> the entry's text as one JSON string line
#         clip <json>   -> owns the clipboard with {"text", "html"} as UTF8_STRING/text/plain
#                          and text/html, prints "ok"
#         clear         -> empties the entry, prints "ok"
#         quit          -> ends
#
#   desktop-peer.py drag <file>
#       A GTK 3 window "Orvi files" whose label can be dragged (left button) as the file, the way
#       a file manager offers it (text/uri-list). Prints "ready <window id>" once it is mapped
#       and "dragged" when a drop target took the file's data.

import ctypes
import json
import sys
import warnings

import gi

warnings.filterwarnings("ignore", category=DeprecationWarning)


def answer(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class ClipboardOwner:
    """The CLIPBOARD selection with a text and an HTML target, through GTK's own C calls
    (the clipboard's data callbacks are not reachable from Python's GTK binding)."""

    class TargetEntry(ctypes.Structure):
        _fields_ = [("target", ctypes.c_char_p), ("flags", ctypes.c_uint), ("info", ctypes.c_uint)]

    GET = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_void_p)
    CLEAR = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)

    def __init__(self):
        gtk = ctypes.CDLL("libgtk-3.so.0")
        gdk = ctypes.CDLL("libgdk-3.so.0")
        gdk.gdk_atom_intern.restype = ctypes.c_void_p
        gdk.gdk_atom_intern.argtypes = [ctypes.c_char_p, ctypes.c_int]
        gtk.gtk_clipboard_get.restype = ctypes.c_void_p
        gtk.gtk_clipboard_get.argtypes = [ctypes.c_void_p]
        gtk.gtk_clipboard_set_with_data.restype = ctypes.c_int
        gtk.gtk_clipboard_set_with_data.argtypes = [
            ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, self.GET, self.CLEAR, ctypes.c_void_p
        ]
        gtk.gtk_selection_data_get_target.restype = ctypes.c_void_p
        gtk.gtk_selection_data_get_target.argtypes = [ctypes.c_void_p]
        gtk.gtk_selection_data_set.argtypes = [
            ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int
        ]
        self.gtk = gtk
        self.clipboard = gtk.gtk_clipboard_get(gdk.gdk_atom_intern(b"CLIPBOARD", 0))
        names = [b"text/html", b"UTF8_STRING", b"text/plain;charset=utf-8", b"text/plain", b"STRING", b"TEXT"]
        self.entries = (self.TargetEntry * len(names))(*[self.TargetEntry(n, 0, i) for i, n in enumerate(names)])
        self.payload = (b"", b"")
        self.get_cb = self.GET(self.on_get)
        self.clear_cb = self.CLEAR(lambda *_: None)

    def on_get(self, _clipboard, selection, info, _data):
        data = self.payload[1] if info == 0 else self.payload[0]
        target = self.gtk.gtk_selection_data_get_target(selection)
        self.gtk.gtk_selection_data_set(selection, target, 8, data, len(data))

    def own(self, text, html):
        self.payload = (text.encode("utf-8"), html.encode("utf-8"))
        ok = self.gtk.gtk_clipboard_set_with_data(
            self.clipboard, self.entries, len(self.entries), self.get_cb, self.clear_cb, None
        )
        return bool(ok)


def entry_window():
    gi.require_version("Gtk", "3.0")
    gi.require_version("GdkX11", "3.0")
    from gi.repository import GdkX11, GLib, Gtk  # noqa: E402,F401

    window = Gtk.Window(title="Orvi entry")
    window.set_wmclass("orvi-entry", "OrviEntry")
    window.set_default_size(520, 90)
    window.move(40, 520)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
    box.set_border_width(12)
    box.pack_start(Gtk.Label(label="Text field of another program"), False, False, 0)
    entry = Gtk.Entry()
    box.pack_start(entry, False, False, 0)
    window.add(box)
    window.connect("destroy", Gtk.main_quit)
    owner = ClipboardOwner()

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            Gtk.main_quit()
            return False
        command, _, rest = line.strip().partition(" ")
        if command == "text":
            answer(json.dumps(entry.get_text()))
        elif command == "clip":
            value = json.loads(rest)
            answer("ok" if owner.own(value["text"], value["html"]) else "refused")
        elif command == "clear":
            entry.set_text("")
            answer("ok")
        elif command == "quit":
            window.destroy()
        return True

    shown = []

    def on_mapped(*_):
        entry.grab_focus()
        if not shown:
            shown.append(True)
            xid = window.get_window().get_xid()
            GLib.timeout_add(200, lambda: answer(f"ready {xid}") and False)

    window.connect("map-event", on_mapped)
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    window.show_all()
    Gtk.main()


def drag_window(file):
    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    gi.require_version("GdkX11", "3.0")
    from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402,F401

    window = Gtk.Window(title="Orvi files")
    window.set_default_size(200, 120)
    window.move(960, 300)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label=GLib.path_get_basename(file)))
    window.add(box)
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    box.drag_source_add_uri_targets()
    uri = GLib.filename_to_uri(file, None)

    def on_get(_widget, _context, data, _info, _time):
        data.set_uris([uri])
        answer("dragged")

    box.connect("drag-data-get", on_get)
    window.connect("destroy", Gtk.main_quit)
    shown = []

    def on_mapped(*_):
        if not shown:
            shown.append(True)
            xid = window.get_window().get_xid()
            GLib.timeout_add(200, lambda: answer(f"ready {xid}") and False)

    window.connect("map-event", on_mapped)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "entry":
        entry_window()
    elif len(sys.argv) == 3 and sys.argv[1] == "drag":
        drag_window(sys.argv[2])
    else:
        sys.exit("usage: desktop-peer.py entry | drag <file>")
