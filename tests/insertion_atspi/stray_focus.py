#!/usr/bin/python3
# Joins the accessibility bus and announces that an element of its own took the focus, as the
# toolkit of a window that does not take the keyboard does when it is clicked (our status
# window). Prints "sent", then stays until its input ends, so that its bus name stays known.
import sys

from gi.repository import Gio, GLib

session = Gio.bus_get_sync(Gio.BusType.SESSION)
address = session.call_sync('org.a11y.Bus', '/org/a11y/bus', 'org.a11y.Bus', 'GetAddress', None,
                            GLib.VariantType('(s)'), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
bus = Gio.DBusConnection.new_for_address_sync(
    address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
bus.emit_signal(None, '/org/a11y/atspi/accessible/stray', 'org.a11y.atspi.Event.Object', 'StateChanged',
                GLib.Variant('(siiva{sv})', ('focused', 1, 0, GLib.Variant('i', 0), {})))
bus.flush_sync(None)
print('sent', flush=True)
sys.stdin.read()
