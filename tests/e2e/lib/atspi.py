#!/usr/bin/python3
"""Reads the app's accessibility tree through AT-SPI, as a screen reader does.

Started by tests/e2e/lib/atspi.mjs with the app's session bus in DBUS_SESSION_BUS_ADDRESS. It
reads one JSON request per line on standard input and answers one JSON line on standard output:

  {"op": "tree", "app": NAME}    the web document of the application NAME, as nested nodes
                                 {role, name, description, states, attributes, text, children}
  {"op": "events"}               the announcements recorded since the last such request

From the start it records what a screen reader is told of changes in live regions: each text
inserted into, or child added to, an object inside a live region, with the region's politeness
and the text. Everything runs on GLib's main loop, so events are taken while requests wait.
"""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

MAX_DEPTH = 60
MAX_CHILDREN = 400

events = []
# The objects added to live regions so far: WebKit also reports each one's own children being
# added as it builds them, and those are part of the one insertion already recorded.
inserted = []


def safe(call, default=None):
    try:
        return call()
    except GLib.Error:
        return default


def attributes_of(node):
    return safe(lambda: dict(node.get_attributes() or {}), {})


def text_of(node):
    if node is None or "Text" not in (safe(lambda: node.get_interfaces(), []) or []):
        return None
    count = safe(lambda: Atspi.Text.get_character_count(node), 0)
    return safe(lambda: Atspi.Text.get_text(node, 0, count), None)


STATE_NAMES = {
    Atspi.StateType.FOCUSED: "focused",
    Atspi.StateType.FOCUSABLE: "focusable",
    Atspi.StateType.ENABLED: "enabled",
    Atspi.StateType.CHECKED: "checked",
    Atspi.StateType.SHOWING: "showing",
    Atspi.StateType.EDITABLE: "editable",
}


def states_of(node):
    state_set = safe(lambda: node.get_state_set())
    if state_set is None:
        return []
    return [name for state, name in STATE_NAMES.items() if state_set.contains(state)]


def node_of(node, depth):
    out = {
        "role": safe(lambda: node.get_role_name(), ""),
        "name": safe(lambda: node.get_name(), "") or "",
        "description": safe(lambda: node.get_description(), "") or "",
        "states": states_of(node),
        "attributes": attributes_of(node),
    }
    text = text_of(node)
    if text:
        out["text"] = text
    children = []
    if depth < MAX_DEPTH:
        count = safe(lambda: node.get_child_count(), 0)
        for index in range(min(count, MAX_CHILDREN)):
            child = safe(lambda: node.get_child_at_index(index))
            if child is not None:
                children.append(node_of(child, depth + 1))
    out["children"] = children
    return out


def find_document(node, depth=0):
    if safe(lambda: node.get_role()) == Atspi.Role.DOCUMENT_WEB:
        return node
    if depth > 8:
        return None
    for index in range(safe(lambda: node.get_child_count(), 0)):
        child = safe(lambda: node.get_child_at_index(index))
        found = child is not None and find_document(child, depth + 1)
        if found:
            return found
    return None


def tree(app_name):
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        app = safe(lambda: desktop.get_child_at_index(index))
        if app is not None and safe(lambda: app.get_name()) == app_name:
            document = find_document(app)
            if document is None:
                return {"error": f"{app_name} shows no web document"}
            return {"tree": node_of(document, 0)}
    names = [safe(lambda: desktop.get_child_at_index(i).get_name()) for i in range(desktop.get_child_count())]
    return {"error": f"no application {app_name} on the accessibility bus (found {names})"}


EMBEDDED = "\ufffc"


def spoken(node, depth=0):
    """What a screen reader says for node: its name, else its text with each embedded object
    (a button, a link) replaced by what is said for it, else what is said for its children."""
    if node is None or depth > 20:
        return ""
    name = safe(lambda: node.get_name(), "") or ""
    if name:
        return name
    children = [safe(lambda i=i: node.get_child_at_index(i)) for i in range(safe(lambda: node.get_child_count(), 0))]
    text = text_of(node)
    if text:
        parts = iter(children)
        return "".join(spoken(next(parts, None), depth + 1) if ch == EMBEDDED else ch for ch in text).strip()
    return " ".join(filter(None, (spoken(child, depth + 1) for child in children)))


def live_region_of(node):
    """The politeness of the live region holding node ("polite", "assertive"), or None."""
    attributes = attributes_of(node)
    live = attributes.get("container-live") or attributes.get("live")
    return live if live and live != "off" else None


def within_inserted(node):
    depth = 0
    while node is not None and depth < 40:
        if any(node == known for known in inserted):
            return True
        node = safe(lambda n=node: n.get_parent())
        depth += 1
    return False


def on_event(event):
    source = event.source
    if source is None:
        return
    live = live_region_of(source)
    if live is None or within_inserted(source):
        return
    if event.type.startswith("object:text-changed:insert"):
        text = event.any_data if isinstance(event.any_data, str) else ""
    else:
        inserted.append(event.any_data)
        text = spoken(event.any_data)
    events.append({"type": event.type, "live": live, "role": safe(lambda: source.get_role_name(), ""), "text": text})


def answer(line):
    request = json.loads(line)
    op = request.get("op")
    if op == "tree":
        return tree(request["app"])
    if op == "events":
        taken = list(events)
        events.clear()
        return {"events": taken}
    return {"error": f"unknown request {op!r}"}


def on_input(channel, condition):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    try:
        reply = answer(line)
    except Exception as error:  # one bad request must not end the reader
        reply = {"error": f"{type(error).__name__}: {error}"}
    sys.stdout.write(json.dumps(reply) + "\n")
    sys.stdout.flush()
    return True


Atspi.init()
listener = Atspi.EventListener.new(on_event)
listener.register("object:text-changed:insert")
listener.register("object:children-changed:add")
loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_input)
sys.stdout.write(json.dumps({"ready": True}) + "\n")
sys.stdout.flush()
loop.run()
