"""Reads the program's window as a screen reader does, over the accessibility bus, and uses it
from the keyboard alone. A colleague's node (call_driver) writes first; then, by keys only, the
conversation is opened and answered, the colleague's call answered and ended, an app password
set in the settings, the app locked from the menu and opened again. On every screen reached,
each control a user can press, type into or pick must have a name.

    screen_reader.py <palvero executable> <call_driver>     (run by run.sh)

PALVERO_A11Y_DUMP=1 prints every shown object and each focus step.
"""
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

import pyatspi

# The roles a user acts on; each needs a name a screen reader can say.
ACTED_ON = {
    pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_RADIO_BUTTON,
    pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_LIST_ITEM,
    pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_CHECK_MENU_ITEM, pyatspi.ROLE_RADIO_MENU_ITEM, pyatspi.ROLE_PAGE_TAB,
    pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_SLIDER, pyatspi.ROLE_SPIN_BUTTON,
}

failures = []


def fail(what):
    failures.append(what)
    print("FAIL:", what, flush=True)


class Process:
    """A child whose output lines are collected as they come."""

    def __init__(self, args, env=None):
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=env, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))

    def send(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def wait_line(self, prefix, timeout=20):
        end = time.time() + timeout
        while time.time() < end:
            try:
                line = self.lines.get(timeout=max(0.05, end - time.time()))
            except queue.Empty:
                break
            if line.startswith(prefix):
                return line
        return None

    def stop(self):
        self.p.terminate()
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()


def wait_for(check, timeout=20, step=0.2):
    end = time.time() + timeout
    while time.time() < end:
        value = check()
        if value:
            return value
        time.sleep(step)
    return None


def keys(*names):
    for name in names:
        subprocess.run(["xdotool", "key", "--delay", "60", name], check=True)
        time.sleep(0.15)


def type_text(text):
    subprocess.run(["xdotool", "type", "--delay", "40", text], check=True)


def focus_window(pid):
    """Gives the program's main window the keyboard, as a window manager would on start."""
    for _ in range(50):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True, text=True).stdout.split()
        for w in found:
            geometry = subprocess.run(["xdotool", "getwindowgeometry", w], capture_output=True, text=True).stdout
            if "Geometry:" in geometry and int(geometry.split("Geometry:")[1].split("x")[0]) >= 300:
                subprocess.run(["xdotool", "windowfocus", "--sync", w])
                return True
        time.sleep(0.2)
    return False


def application(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        a = desktop.getChildAtIndex(i)
        if a is not None and a.name == name:
            return a
    return None


def nodes(o, path=()):
    """Every object below `o` with the path of names that leads to it."""
    try:
        children = [o.getChildAtIndex(i) for i in range(o.childCount)]
    except Exception:
        return
    for c in children:
        if c is None:
            continue
        try:
            here = path + ((c.getRoleName(), c.name),)
        except Exception:
            continue  # gone while the screen changed
        yield c, here
        yield from nodes(c, here)


def showing(o):
    try:
        return o.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def role_of(o):
    try:
        return o.getRole()
    except Exception:
        return None


def shown_named(app, role, start="", only_shown=True):
    """The names of the (shown) objects of this role whose name starts so."""
    return [path[-1][1] for o, path in nodes(app)
            if path[-1][1].startswith(start) and role_of(o) == role and (showing(o) or not only_shown)]


def focused(app):
    """The object with the keyboard: the deepest one focused (the scopes around it say so too)."""
    found = None
    for o, path in nodes(app):
        try:
            if o.getState().contains(pyatspi.STATE_FOCUSED):
                found = o
        except Exception:
            pass
    return found


def tab_to(app, role, name_start, limit=40, key="Tab"):
    """Presses Tab (or `key`) until the focus is on such an object; returns it, or None."""
    for _ in range(limit):
        keys(key)
        f = focused(app)
        if os.environ.get("PALVERO_A11Y_DUMP"):
            print("focus:", f.getRoleName() if f else None, repr(f.name) if f else "", flush=True)
        if f is not None and f.getRole() == role and f.name.startswith(name_start):
            return f
    return None


def walk(app, screen):
    """Fails on every shown control a user acts on that has no name; returns the shown ones."""
    seen = []
    for o, path in nodes(app):
        if not showing(o):
            continue
        role = o.getRole()
        state = o.getState()
        # Text a user only reads (a message) is read as its content; a field is typed into.
        if role == pyatspi.ROLE_TEXT and not state.contains(pyatspi.STATE_EDITABLE):
            continue
        # Qt 6.4's TextField in password mode gives the bus no name or description, whatever the
        # view sets (seen with a one-field program); its label stands above it.
        if role == pyatspi.ROLE_PASSWORD_TEXT:
            continue
        if role in ACTED_ON:
            seen.append((o.getRoleName(), o.name))
            if not (o.name or "").strip():
                where = " > ".join(f"{r} '{n}'" for r, n in path[-4:-1])
                fail(f"{screen}: a {o.getRoleName()} without a name, in {where}")
    if os.environ.get("PALVERO_A11Y_DUMP"):
        for o, path in nodes(app):
            if showing(o):
                print("  " * len(path) + f"[{o.getRoleName()}] {o.name!r}")
    print(f"{screen}: {len(seen)} controls read, {sum(1 for _, n in seen if n.strip())} named", flush=True)
    return seen


def main():
    exe, driver_exe = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp()
    colleague = Process([driver_exe, os.path.join(work, "lan"), "45821", "Chị Lan", "lan"])
    ready = colleague.wait_line("ready ")
    if not ready:
        fail("the colleague's node did not start")
        return
    lan_id = ready.split()[1]

    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, "rt"), mode=0o700)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_RUNTIME_DIR=os.path.join(home, "rt"),
               XDG_DOWNLOAD_DIR=os.path.join(home, "Downloads"), LANG="C.UTF-8", PALVERO_PROFILE="a11y", PALVERO_TEST_MEDIA="1",
               QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
    program = Process([exe], env=env)
    try:
        own_id = program.wait_line("", timeout=30)
        app = wait_for(lambda: application("Palvero"), timeout=30)
        if not app or not own_id:
            fail("the program did not appear on the accessibility bus")
            return
        if not focus_window(program.p.pid):
            fail("the program's window did not appear")
            return
        colleague.send("wait-peer " + own_id)
        if not colleague.wait_line("peer ", timeout=30):
            fail("the colleague's node did not hear the program")
            return
        colleague.send("text " + own_id + " m0")
        colleague.wait_line("sent", timeout=20)

        # The first start greets the user in a dialog; the keyboard leaves it by its button.
        if wait_for(lambda: shown_named(app, pyatspi.ROLE_DIALOG), timeout=10):
            walk(app, "welcome")
            if tab_to(app, pyatspi.ROLE_PUSH_BUTTON, "Để sau", limit=10) is None:
                fail("Tab never reached the welcome dialog's \"Để sau\"")
                return
            keys("Return")
            if not wait_for(lambda: not shown_named(app, pyatspi.ROLE_DIALOG), timeout=5):
                fail("Enter on \"Để sau\" did not close the welcome dialog")
        if not wait_for(lambda: shown_named(app, pyatspi.ROLE_LIST_ITEM, "Chị Lan"), timeout=20):
            fail("the colleague's conversation is not read as a row of the list")
        walk(app, "home")

        # Keys only: Tab to the colleague's row, Enter opens it, the text goes with Enter.
        row = tab_to(app, pyatspi.ROLE_LIST_ITEM, "Chị Lan")
        if row is None:
            fail("Tab never reached the colleague's row")
            return
        print("the row reads:", row.name, flush=True)
        keys("Return")
        composer = wait_for(lambda: (lambda f: f if f is not None and f.getRole() in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY) else None)(focused(app)),
                            timeout=10)
        if composer is None:
            fail("opening the conversation did not put the keyboard in the composer")
            return
        print("the composer reads:", composer.name, flush=True)
        type_text("xin chao")
        keys("Return")
        def arrived():
            colleague.send("last " + own_id)
            return colleague.wait_line("last ", timeout=2) == "last xin chao"
        if not wait_for(arrived, timeout=20):
            fail("the text typed and sent by keys did not reach the colleague")

        # The conversation reads its messages: who, what and when.
        seen = walk(app, "conversation")
        if not any(r == "list item" and "m0" in n and "Chị Lan" in n for r, n in seen):
            fail("the colleague's message is not read with its author and text: "
                 + "; ".join(n for r, n in seen if r == "list item"))

        # Back from the composer into the history: it starts at the newest row, the arrows walk
        # it, and the menu key opens a message's menu.
        if tab_to(app, pyatspi.ROLE_LIST_ITEM, "Bạn: xin chao", limit=6, key="shift+Tab") is None:
            fail("Shift+Tab from the composer did not reach the newest message")
            return
        keys("Up")
        f = focused(app)
        if f is None or not f.name.startswith("Chị Lan: m0"):
            fail("Up from the newest message did not read the one before: " + (f.name if f else "nothing"))
        keys("Menu")
        if not wait_for(lambda: shown_named(app, pyatspi.ROLE_MENU_ITEM, "Sao chép"), timeout=5):
            fail("the menu key did not open the message's menu")
        else:
            walk(app, "message menu")
            keys("Escape")
            if not wait_for(lambda: not shown_named(app, pyatspi.ROLE_MENU_ITEM, "Sao chép"), timeout=5):
                fail("Escape did not close the message's menu")
        composer = tab_to(app, pyatspi.ROLE_TEXT, "Nhập tin nhắn", limit=12)
        if composer is None:
            fail("Tab did not lead back to the composer")
            return

        # The colleague calls while the keyboard is in the composer: it stays there (a space must
        # not answer), Ctrl+Shift+A answers, the call's buttons take the keyboard, and Tab and
        # Enter on "Kết thúc" end it.
        colleague.send("call " + own_id + " audio")
        if not wait_for(lambda: shown_named(app, pyatspi.ROLE_PUSH_BUTTON, "Trả lời"), timeout=20):
            fail("the colleague's call did not ring")
            return
        walk(app, "ringing")
        f = focused(app)
        if f is None or role_of(f) != pyatspi.ROLE_TEXT:
            fail("the ringing call took the keyboard from the composer")
        keys("ctrl+shift+a")
        if not wait_for(lambda: (lambda f: f is not None and role_of(f) == pyatspi.ROLE_PUSH_BUTTON
                                 and f.name in ("Tắt tiếng", "Bật tiếng"))(focused(app)), timeout=10):
            fail("answering did not bring the keyboard to the call's buttons")
            return
        walk(app, "call")
        if tab_to(app, pyatspi.ROLE_PUSH_BUTTON, "Kết thúc", limit=8) is None:
            fail("Tab never reached \"Kết thúc\" on the call")
            return
        keys("Return")
        def over():
            colleague.send("state")
            line = colleague.wait_line("state ", timeout=2)
            return line is not None and line.startswith("state none")
        if not wait_for(over, timeout=10):
            fail("Enter on \"Kết thúc\" did not end the call")

        # The settings, from their shortcut; a password set there, then the app locked from the
        # menu and opened again, all by keys.
        keys("ctrl+comma")
        if not wait_for(lambda: shown_named(app, pyatspi.ROLE_DIALOG, "Cài đặt"), timeout=10):
            fail("Ctrl+, did not open the settings")
            return
        walk(app, "settings")
        tile = tab_to(app, pyatspi.ROLE_LIST_ITEM, "Chưa đặt mật khẩu")
        if tile is None:
            fail("Tab never reached \"Chưa đặt mật khẩu\" in the settings")
            return
        if not showing(tile):
            fail("the settings did not scroll to the control Tab reached")
        keys("Return")
        if not wait_for(lambda: (lambda f: f is not None and f.getRole() == pyatspi.ROLE_PASSWORD_TEXT)(focused(app)), timeout=5):
            fail("the password dialog did not put the keyboard in its first field")
            return
        walk(app, "password")
        type_text("mat khau 2027")
        keys("Tab")
        type_text("mat khau 2027")
        keys("Return")
        if not wait_for(lambda: shown_named(app, pyatspi.ROLE_LIST_ITEM, "Đang bật mật khẩu", only_shown=False), timeout=10):
            fail("the password set by keys did not take")
            return
        keys("Escape")
        if tab_to(app, pyatspi.ROLE_PUSH_BUTTON, "Tùy chọn") is None:
            fail("Tab never reached the \"Tùy chọn\" menu button")
            return
        keys("Return")
        item = None
        for _ in range(20):
            keys("Down")
            f = focused(app)
            if f is not None and f.getRole() == pyatspi.ROLE_MENU_ITEM and f.name == "Khóa ngay":
                item = f
                break
        if item is None:
            fail("the arrows never reached \"Khóa ngay\" in the menu")
            return
        walk(app, "menu")
        keys("Return")
        if not wait_for(lambda: (lambda f: f is not None and f.getRole() == pyatspi.ROLE_PASSWORD_TEXT)(focused(app)), timeout=5):
            fail("the lock curtain did not put the keyboard in its password field")
            return
        walk(app, "locked")
        rows = shown_named(app, pyatspi.ROLE_LIST_ITEM)
        if rows:
            fail("while locked, rows are still read: " + "; ".join(rows))
        type_text("mat khau 2027")
        keys("Return")
        if not wait_for(lambda: shown_named(app, pyatspi.ROLE_LIST_ITEM, "Chị Lan"), timeout=10):
            fail("the password typed on the lock curtain did not open the app again")
    finally:
        program.stop()
        colleague.stop()


if __name__ == "__main__":
    main()
    if failures:
        print(f"{len(failures)} problem(s)")
        sys.exit(1)
    print("every control read has a name; the keyboard flow worked")
