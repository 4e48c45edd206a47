'''dbusmock template: org.kde.StatusNotifierWatcher with a host registered,
as a panel runs it. Its methods exist before the mock serves its first call,
so an item that registers the moment the name appears is heard.

Parameter "refuse": a watcher that refuses every item with this error text.
'''
import dbus

BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {
        'IsStatusNotifierHostRegistered': True,
        'ProtocolVersion': dbus.Int32(0),
        'RegisteredStatusNotifierItems': dbus.Array([], signature='s'),
    })
    refuse = parameters.get('refuse')
    register = ('raise dbus.exceptions.DBusException(%r, name="org.example.Refused")' % refuse
                if refuse is not None else '')
    mock.AddMethods(MAIN_IFACE, [
        ('RegisterStatusNotifierItem', 's', '', register),
        ('RegisterStatusNotifierHost', 's', '', ''),
    ])
