'''A StatusNotifierWatcher for python3-dbusmock (--template <this file>): items and hosts
register (the calls are logged), a host is there, and no item is listed. Its methods exist
before the first call is served, so an item that registers the moment the name appears is
heard. With the parameter {"not_ready": true} it refuses the first item that registers, as
a watcher does that owns its name before it is ready.'''

import dbus

BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False

REFUSE = (
    "if self.not_ready:\n"
    "    self.not_ready = False\n"
    "    raise dbus.exceptions.DBusException('not ready', name='org.freedesktop.DBus.Error.Failed')\n"
)


def load(mock, parameters):
    mock.not_ready = bool((parameters or {}).get('not_ready', False))
    mock.AddMethods(MAIN_IFACE, [
        ('RegisterStatusNotifierItem', 's', '', REFUSE),
        ('RegisterStatusNotifierHost', 's', '', ''),
    ])
    mock.AddProperties(MAIN_IFACE, {
        'IsStatusNotifierHostRegistered': dbus.Boolean(True),
        'ProtocolVersion': dbus.Int32(0),
        'RegisteredStatusNotifierItems': dbus.Array([], signature='s'),
    })
