#!/usr/bin/python3
"""A desktop-notification server for the tests: owns org.freedesktop.Notifications on the session bus that
DBUS_SESSION_BUS_ADDRESS names and writes one JSON line per Notify call to standard output (title and body as
sent). The first line is {"ready": true}, once the name is ours. It ends when its standard input closes, or,
with --started-by-bus (the bus starts it on demand, standard input empty), when the bus ends.

Debian's python3-dbus and python3-gi: run it with the system interpreter.
"""

import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


def emit(record):
    sys.stdout.write(json.dumps(record, ensure_ascii=False) + "\n")
    sys.stdout.flush()


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.last_id = 0

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        self.last_id += 1
        emit({"app": str(app_name), "title": str(summary), "body": str(body), "id": self.last_id})
        return self.last_id

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("quenlark-test-notifications", "quenlark", "1", "1.2")


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    server = Notifications(bus)
    loop = GLib.MainLoop()
    # The parent holds our standard input open for as long as it wants us.
    def on_stdin(fd, condition):
        if condition & GLib.IO_IN and os.read(fd, 4096):
            return True
        loop.quit()
        return False

    # Started by the bus, standard input is empty; the bus library then ends the process when the bus ends.
    if "--started-by-bus" not in sys.argv[1:]:
        GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_stdin)
    emit({"ready": True})
    loop.run()
    del name, server


if __name__ == "__main__":
    main()
