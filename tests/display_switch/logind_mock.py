#!/usr/bin/python3
"""Drives the logind mock on the private system bus of a display-switch test.

  logind_mock.py check           exits 0 only when org.freedesktop.login1 is a mock
  logind_mock.py sleep true|false emits PrepareForSleep with that value
"""
import sys

import dbus

bus = dbus.SystemBus()
obj = bus.get_object("org.freedesktop.login1", "/org/freedesktop/login1")
mock = dbus.Interface(obj, "org.freedesktop.DBus.Mock")
if sys.argv[1] == "check":
    mock.GetCalls()
elif sys.argv[1] == "sleep":
    mock.EmitSignal("org.freedesktop.login1.Manager", "PrepareForSleep", "b", [sys.argv[2] == "true"])
else:
    sys.exit(2)
