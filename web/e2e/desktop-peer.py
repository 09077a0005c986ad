#!/usr/bin/python3
# Desktop peers of the end-to-end runners, in another process than the program:
#
#   desktop-peer.py entry | view
#       A GTK 3 window "Orvi entry" with one Gtk.Entry, or "Orvi text view" with one Gtk.TextView,
#       that has the focus. Prints "ready <window id>" once it is mapped. Commands on stdin, one a
#       line:
#         text          -> the field's text as one JSON string line
#         clear         -> empties the field, prints "ok"
#         quit          -> ends
#
#   desktop-peer.py selections
#       The user's selections, owned by another program than the ones typed into. Commands:
#         own <json>    -> owns each selection named in {"CLIPBOARD": [[target, base64], ...],
#                          "PRIMARY": [...]} with exactly those targets and bytes, prints "ok"
#         quit          -> ends
#
#   desktop-peer.py drag <file>
#       A GTK 3 window "Orvi files" whose label can be dragged (left button) as the file, the way
#       a file manager offers it (text/uri-list). Prints "ready <window id>" once it is mapped
#       and "dragged" when a drop target took the file's data.
#
#   desktop-peer.py page <pid> [<name>]
#       Reads the accessible trees of the program with process id <pid> and of its child
#       processes (its web views' content) on the accessibility bus, as a screen reader does,
#       only inside the first node named <name> when given, and prints one JSON line:
#       {"fields": [[name, text], ...], "texts": [text, ...]}: every editable text with its
#       accessible name, and every other text shown. Ends after printing.
#
#   desktop-peer.py buttons <pid> <name>
#       The buttons named <name> that the program with process id <pid> shows (read as `page`
#       does), as one JSON line {"buttons": [{x, y, width, height, enabled}, ...]} in screen
#       pixels, for a pointer to click. Ends after printing.
#
#   desktop-peer.py boxes <pid>
#       Reads the same trees and prints one JSON line: [[role, name, text, x, y, width, height],
#       ...] for every node with a box, in screen pixels (the text cut to 120 characters).
#       Ends after printing.
#
#   desktop-peer.py notifications
#       The desktop's notification service (org.freedesktop.Notifications) on the session bus.
#       Prints "ready 0" once it owns the name, then one JSON line {"summary": …, "body": …} for
#       each notification it is asked to show.
#
#   desktop-peer.py silent-a11y-bus
#       Owns org.a11y.Bus on the session bus and never reads a message: every call to the
#       accessibility bus's launcher waits for an answer that does not come.

import base64
import ctypes
import json
import sys
import warnings

import gi

warnings.filterwarnings("ignore", category=DeprecationWarning)


def answer(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class SelectionOwner:
    """A selection (CLIPBOARD or PRIMARY) with any targets and bytes, through GTK's own C calls
    (the clipboard's data callbacks are not reachable from Python's GTK binding)."""

    class TargetEntry(ctypes.Structure):
        _fields_ = [("target", ctypes.c_char_p), ("flags", ctypes.c_uint), ("info", ctypes.c_uint)]

    GET = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_void_p)
    CLEAR = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)

    def __init__(self, selection):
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
        self.clipboard = gtk.gtk_clipboard_get(gdk.gdk_atom_intern(selection.encode(), 0))
        self.payload = []
        self.entries = None
        self.get_cb = self.GET(self.on_get)
        self.clear_cb = self.CLEAR(lambda *_: None)

    def on_get(self, _clipboard, selection, info, _data):
        data = self.payload[info][1]
        target = self.gtk.gtk_selection_data_get_target(selection)
        self.gtk.gtk_selection_data_set(selection, target, 8, data, len(data))

    def own(self, targets):
        """`targets`: [(name, bytes), ...]."""
        self.payload = [(name.encode(), data) for name, data in targets]
        self.entries = (self.TargetEntry * len(self.payload))(
            *[self.TargetEntry(name, 0, i) for i, (name, _) in enumerate(self.payload)]
        )
        ok = self.gtk.gtk_clipboard_set_with_data(
            self.clipboard, self.entries, len(self.payload), self.get_cb, self.clear_cb, None
        )
        return bool(ok)


def selections():
    gi.require_version("Gtk", "3.0")
    from gi.repository import GLib, Gtk  # noqa: E402

    owners = {name: SelectionOwner(name) for name in ("CLIPBOARD", "PRIMARY")}

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            Gtk.main_quit()
            return False
        command, _, rest = line.strip().partition(" ")
        if command == "own":
            wanted = json.loads(rest)
            ok = all(
                owners[name].own([(t, base64.b64decode(b)) for t, b in targets]) for name, targets in wanted.items()
            )
            answer("ok" if ok else "refused")
        elif command == "quit":
            Gtk.main_quit()
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    answer("ready 0")
    Gtk.main()


def field_window(kind):
    gi.require_version("Gtk", "3.0")
    gi.require_version("GdkX11", "3.0")
    from gi.repository import GdkX11, GLib, Gtk  # noqa: E402,F401

    window = Gtk.Window(title="Orvi entry" if kind == "entry" else "Orvi text view")
    window.set_wmclass(f"orvi-{kind}", f"Orvi{kind.title()}")
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
    box.set_border_width(12)
    box.pack_start(Gtk.Label(label="Text field of another program"), False, False, 0)
    if kind == "entry":
        window.set_default_size(520, 90)
        window.move(40, 520)
        field = Gtk.Entry()
        box.pack_start(field, False, False, 0)
        get_text = field.get_text
        clear = lambda: field.set_text("")  # noqa: E731
    else:
        window.set_default_size(380, 160)
        window.move(880, 520)
        field = Gtk.TextView()
        field.set_wrap_mode(Gtk.WrapMode.WORD)
        box.pack_start(field, True, True, 0)
        buffer = field.get_buffer()
        get_text = lambda: buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)  # noqa: E731
        clear = lambda: buffer.set_text("")  # noqa: E731
    window.add(box)
    window.connect("destroy", Gtk.main_quit)

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            Gtk.main_quit()
            return False
        command = line.strip()
        if command == "text":
            answer(json.dumps(get_text()))
        elif command == "clear":
            clear()
            answer("ok")
        elif command == "quit":
            window.destroy()
        return True

    shown = []

    def on_mapped(*_):
        field.grab_focus()
        if not shown:
            shown.append(True)
            xid = window.get_window().get_xid()
            GLib.timeout_add(200, lambda: answer(f"ready {xid}") and False)

    window.connect("map-event", on_mapped)
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    window.show_all()
    Gtk.main()


def program_nodes(pid, within=None):
    """The accessible nodes of the program with process id `pid` and of its child processes (its
    web views' content), breadth first, only inside the first node named `within` when given;
    with the Atspi module and a call that reads a node's property safely."""
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi  # noqa: E402

    # Every call on the bus answers within two seconds, a hung application included.
    Atspi.set_timeout(2000, 2000)

    def safe(call, fallback=None):
        try:
            return call()
        except Exception:  # noqa: BLE001 - a node that went away reads as the fallback
            return fallback

    def children(node):
        return [c for c in (safe(lambda i=i: node.get_child_at_index(i)) for i in range(safe(node.get_child_count, 0))) if c]

    def of_program(process):
        # The program itself or one of its processes (a web view's web process).
        for _ in range(8):
            if process == pid:
                return True
            try:
                with open(f"/proc/{process}/stat") as stat:
                    process = int(stat.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                return False
            if process <= 1:
                return False
        return False

    desktop = Atspi.get_desktop(0)
    queue = [app for app in children(desktop) if of_program(safe(app.get_process_id, 0))]
    # Breadth first, so that the node named `within` is found before the long lists of a page;
    # without `within` every node is read.
    inside = within is None
    found = []
    seen = 0
    while queue and seen < 20000:
        node = queue.pop(0)
        seen += 1
        if not inside and (safe(node.get_name, "") or "") == within:
            inside = True
            queue = []
        if inside:
            found.append(node)
        queue.extend(children(node))
    return Atspi, safe, found


def page_texts(pid, within):
    Atspi, safe, nodes = program_nodes(pid, within)
    fields, texts, names = [], [], []

    def text_of(node):
        iface = safe(node.get_text_iface)
        if iface is None:
            return None
        return safe(lambda: Atspi.Text.get_text(iface, 0, Atspi.Text.get_character_count(iface)))

    for node in nodes:
        states = safe(node.get_state_set)
        role = safe(node.get_role)
        value = text_of(node)
        name = safe(node.get_name, "") or ""
        if name.strip():
            names.append(name)
        if states is not None and states.contains(Atspi.StateType.EDITABLE) and role in (Atspi.Role.ENTRY, Atspi.Role.TEXT):
            fields.append([name, value or ""])
        elif value and value.strip() and value.strip() != "\ufffc":
            texts.append(value)
    answer(json.dumps({"fields": fields, "texts": texts, "names": names}))


def page_boxes(pid):
    Atspi, safe, nodes = program_nodes(pid)
    boxes = []
    for node in nodes:
        box = safe(lambda n=node: n.get_extents(Atspi.CoordType.SCREEN))
        if box is None or box.width <= 0 or box.height <= 0:
            continue
        iface = safe(node.get_text_iface)
        text = safe(lambda: Atspi.Text.get_text(iface, 0, Atspi.Text.get_character_count(iface))) if iface else None
        text = (text or "").replace("\ufffc", "").strip()[:120]
        boxes.append([safe(node.get_role_name, "") or "", safe(node.get_name, "") or "", text, box.x, box.y, box.width, box.height])
    answer(json.dumps(boxes))


def page_buttons(pid, name):
    Atspi, safe, nodes = program_nodes(pid)
    buttons = []
    for node in nodes:
        if safe(node.get_role) not in (Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON):
            continue
        if (safe(node.get_name, "") or "").strip() != name:
            continue
        states = safe(node.get_state_set)
        if states is None or not states.contains(Atspi.StateType.SHOWING):
            continue
        box = safe(lambda n=node: n.get_extents(Atspi.CoordType.SCREEN))
        if box is None or box.width <= 0 or box.height <= 0:
            continue
        buttons.append({"x": box.x, "y": box.y, "width": box.width, "height": box.height,
                        "enabled": states.contains(Atspi.StateType.ENABLED)})
    answer(json.dumps({"buttons": buttons}))


def silent_accessibility_bus():
    import signal

    import dbus

    bus = dbus.SessionBus()
    bus.request_name("org.a11y.Bus", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    answer("ready 0")
    # No main loop: the connection never reads, so no call is ever answered.
    while True:
        signal.pause()


NOTIFICATIONS_INTERFACE = """<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""


def notifications():
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib  # noqa: E402

    node = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_INTERFACE)
    shown = [0]

    def on_call(_connection, _sender, _path, _interface, method, params, invocation):
        if method == "Notify":
            _app, _replaces, _icon, summary, body = params.unpack()[:5]
            shown[0] += 1
            answer(json.dumps({"summary": summary, "body": body}))
            invocation.return_value(GLib.Variant("(u)", (shown[0],)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "actions"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("e2e", "orvi", "1", "1.2")))
        else:
            invocation.return_value(None)

    def on_bus(connection, _name):
        connection.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, on_bus,
                     lambda *_: answer("ready 0"), lambda *_: sys.exit("the notification service's name is taken"))
    GLib.MainLoop().run()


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
    if len(sys.argv) == 2 and sys.argv[1] in ("entry", "view"):
        field_window(sys.argv[1])
    elif len(sys.argv) == 2 and sys.argv[1] == "selections":
        selections()
    elif len(sys.argv) == 2 and sys.argv[1] == "silent-a11y-bus":
        silent_accessibility_bus()
    elif len(sys.argv) == 2 and sys.argv[1] == "notifications":
        notifications()
    elif len(sys.argv) in (3, 4) and sys.argv[1] == "page":
        page_texts(int(sys.argv[2]), sys.argv[3] if len(sys.argv) == 4 else None)
    elif len(sys.argv) == 4 and sys.argv[1] == "buttons":
        page_buttons(int(sys.argv[2]), sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "boxes":
        page_boxes(int(sys.argv[2]))
    elif len(sys.argv) == 3 and sys.argv[1] == "drag":
        drag_window(sys.argv[2])
    else:
        sys.exit("usage: desktop-peer.py entry | view | selections | drag <file> | page <pid> [<name>] | buttons <pid> <name> | boxes <pid> | silent-a11y-bus | notifications")
