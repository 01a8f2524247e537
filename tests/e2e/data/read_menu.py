#!/usr/bin/python3
# Prints the items of the context menus that a program shows, one a line, as the desktop's
# accessibility tree (AT-SPI) gives them to a screen reader: the name of every menu item inside
# a menu shown by the application named in the first argument (GTK 4.8 marks them VISIBLE;
# a closed menu leaves the tree or stays without that state).
import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402

DEEPEST = 40


def shown(node):
    return node.get_state_set().contains(Atspi.StateType.VISIBLE)


def items(node, depth, out):
    if node is None or depth > DEEPEST:
        return
    if node.get_role() == Atspi.Role.MENU_ITEM and shown(node):
        out.append(node.get_name())
    for i in range(node.get_child_count()):
        items(node.get_child_at_index(i), depth + 1, out)


def menus(node, depth, out):
    if node is None or depth > DEEPEST:
        return
    if node.get_role() == Atspi.Role.MENU and shown(node):
        items(node, depth, out)
        return
    for i in range(node.get_child_count()):
        menus(node.get_child_at_index(i), depth + 1, out)


desktop = Atspi.get_desktop(0)
found = []
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is not None and app.get_name() == sys.argv[1]:
        menus(app, 0, found)
print('\n'.join(found))
