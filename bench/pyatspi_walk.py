#!/usr/bin/python3
"""The peer of bench/inspect-compare: a walk of one process's focused window
through libatspi's Python bindings (pyatspi), within the bounds the native
inspection walks with, reading what it reads.

    pyatspi_walk.py --serve PID   answers each line "walk" on standard input with
                                  one JSON line (a warmed process, as the native
                                  side is)
    pyatspi_walk.py --once PID    walks once, prints one JSON line and ends

The first line either mode prints is "ready" once pyatspi is imported and the
registry reached. Each answer holds the walk's own time in milliseconds
("walkMs", from finding the application to the last element), the number of
elements recorded ("nodes"), the bytes of text, and "truncated".

The bounds: depth 12 (the window is depth 0); at most 256 elements; text of at
most 32000 bytes, a piece taken only whole and while the text plus the piece
stay within 31999 bytes; the first 64 children of each element (64 or more
mark the walk cut); titles, values and descriptions of at most 2048 UTF-16
units (longer ones left out); roles of at most 256 units; 32 action names of at
most 128 units; a deadline of 1.6 s; elements of other processes and password
text skipped with everything below them. For each element it reads the role,
name, description, text (or numeric value), screen extents, action names,
and whether its text is editable; the process id is asked once per
application connection, as the native facility does.
"""
import json
import sys
import time
import warnings

warnings.simplefilter("ignore")

DEPTH = 12
ELEMENTS = 256
TEXT_BYTES = 32000
PIECE_ROOM = 31999
CHILDREN = 64
TEXT_UNITS = 2048
ROLE_UNITS = 256
ACTION_NAMES = 32
ACTION_UNITS = 128
BUDGET_S = 1.6
# The D-Bus call time-out of each question, as the native side sets it (ms).
MESSAGING_MS = 80

WINDOW_ROLES = None  # filled once pyatspi is imported


def units(text):
    return len(text.encode("utf-16-le", "surrogatepass")) // 2


def bounded_text(value, most):
    """The text within `most` UTF-16 units, cut at U+0000; None otherwise."""
    if not isinstance(value, str) or units(value) > most:
        return None
    value = value.split("\0", 1)[0]
    return value or None


class Walk:
    def __init__(self, Atspi, pid):
        self.Atspi = Atspi
        self.pid = pid
        self.deadline = time.monotonic() + BUDGET_S
        self.elements = []
        self.text = b""
        self.visited = set()
        self.truncated = False
        self.pids = {}

    def passed(self):
        if time.monotonic() >= self.deadline:
            self.truncated = True
            return True
        return False

    def pid_of(self, acc):
        bus = acc.app.bus_name if acc.app is not None else None
        known = self.pids.get(bus)
        if known is None:
            known = acc.get_process_id()
            if bus:
                self.pids[bus] = known
        return known

    def read_text(self, read):
        """A title, value or description within TEXT_UNITS; a longer one cuts."""
        if self.passed():
            return None
        try:
            value = read()
        except Exception:
            return None
        out = bounded_text(value, TEXT_UNITS)
        if out is None and isinstance(value, str) and units(value) > TEXT_UNITS:
            self.truncated = True
        return out

    def content(self, acc):
        text = acc.get_text_iface()
        if text is not None:
            count = text.get_character_count()
            return text.get_text(0, count)
        value = acc.get_value_iface()
        if value is not None:
            return value.get_current_value()  # a number: no text
        return None

    def extents(self, acc):
        if self.passed():
            return None
        component = acc.get_component_iface()
        if component is None:
            return None
        rect = component.get_extents(self.Atspi.CoordType.SCREEN)
        if rect is None or rect.width <= 0 or rect.height <= 0:
            return None
        return [rect.x, rect.y, rect.width, rect.height]

    def actions(self, acc):
        action = acc.get_action_iface()
        if action is None:
            return []
        out = []
        for index in range(min(action.get_n_actions(), ACTION_NAMES)):
            name = bounded_text(action.get_action_name(index), ACTION_UNITS)
            if name is not None and name not in out:
                out.append(name)
        return out

    def editable(self, acc):
        return acc.get_editable_text_iface() is not None and acc.get_state_set().contains(
            self.Atspi.StateType.EDITABLE)

    def walk(self, acc, depth):
        Atspi = self.Atspi
        if depth > DEPTH or len(self.elements) >= ELEMENTS or len(self.text) >= TEXT_BYTES:
            self.truncated = True
            return
        if self.passed() or acc is None or acc in self.visited:
            return
        self.visited.add(acc)
        try:
            if self.pid_of(acc) != self.pid:
                return
            role = acc.get_role()
            # The role's name from libatspi's own table, as the native side
            # names roles from its table; a text role tells one line from many
            # by its state, as there.
            role_name = bounded_text(Atspi.role_get_name(role), ROLE_UNITS)
            if role == Atspi.Role.TEXT:
                acc.get_state_set().contains(Atspi.StateType.MULTI_LINE)
        except Exception:
            self.truncated = True
            return
        # Password text and everything below it leave no trace.
        if role_name is None or role == Atspi.Role.PASSWORD_TEXT:
            return

        title = self.read_text(acc.get_name)
        value = self.read_text(lambda: self.content(acc))
        description = self.read_text(acc.get_description)
        try:
            box = self.extents(acc)
        except Exception:
            box = None
        for piece in (title, value, description):
            if piece is None:
                continue
            piece = piece.encode("utf-8")
            if len(self.text) + len(piece) > PIECE_ROOM:
                self.truncated = True
                break
            if self.text:
                self.text += b"\n"
            self.text += piece
        try:
            actions = self.actions(acc)
        except Exception:
            actions = []
        try:
            editable = self.editable(acc)
        except Exception:
            editable = False
        self.elements.append((len(self.elements), role_name, title, value, description, actions, editable, box))

        if self.passed():
            return
        try:
            count = acc.get_child_count()
            children = [acc.get_child_at_index(index) for index in range(min(count, CHILDREN))]
        except Exception:
            return
        if count >= CHILDREN:
            self.truncated = True
        for child in children:
            self.walk(child, depth + 1)


def application(Atspi, desktop, pid, pids):
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        if app is None:
            continue
        bus = app.app.bus_name if app.app is not None else None
        known = pids.get(bus)
        if known is None:
            try:
                known = app.get_process_id()
            except Exception:
                continue
            if bus:
                pids[bus] = known
        if known == pid:
            return app
    return None


def focused_window(Atspi, app):
    for index in range(app.get_child_count()):
        window = app.get_child_at_index(index)
        if window is None:
            continue
        if window.get_role() in WINDOW_ROLES and window.get_state_set().contains(Atspi.StateType.ACTIVE):
            return window
    return None


def one_walk(Atspi, desktop, pid, pids):
    started = time.perf_counter()
    walk = Walk(Atspi, pid)
    walk.pids = pids
    app = application(Atspi, desktop, pid, pids)
    window = focused_window(Atspi, app) if app is not None else None
    if window is None:
        return {"error": "no focused window"}
    walk.walk(window, 0)
    elapsed = (time.perf_counter() - started) * 1000.0
    return {"walkMs": elapsed, "nodes": len(walk.elements), "textBytes": len(walk.text),
            "truncated": walk.truncated}


def main():
    global WINDOW_ROLES
    if len(sys.argv) != 3 or sys.argv[1] not in ("--serve", "--once"):
        print("usage: pyatspi_walk.py --serve|--once PID", file=sys.stderr)
        return 2
    pid = int(sys.argv[2])
    try:
        import pyatspi  # noqa: F401  (sets libatspi up for Python)
        from gi.repository import Atspi
    except ImportError as error:
        print("no pyatspi: %s (Debian package python3-pyatspi)" % error, flush=True)
        return 3
    WINDOW_ROLES = (Atspi.Role.FRAME, Atspi.Role.WINDOW, Atspi.Role.DIALOG, Atspi.Role.FILE_CHOOSER)
    Atspi.set_timeout(MESSAGING_MS, MESSAGING_MS)
    desktop = Atspi.get_desktop(0)
    pids = {}
    print("ready", flush=True)
    if sys.argv[1] == "--once":
        print(json.dumps(one_walk(Atspi, desktop, pid, pids)), flush=True)
        return 0
    for line in sys.stdin:
        if line.strip() != "walk":
            break
        print(json.dumps(one_walk(Atspi, desktop, pid, pids)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
