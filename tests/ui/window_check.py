"""Walks the running program's accessibility tree and checks the start page."""
import sys
import time

import pyatspi


def find_app(name, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == name:
                return app
        time.sleep(0.2)
    return None


def visible_nodes(node):
    try:
        states = node.getState()
        if not states.contains(pyatspi.STATE_SHOWING):
            return
        yield node.getRoleName(), node.name, states
    except Exception:
        return
    for child in node:
        if child is not None:
            yield from visible_nodes(child)


def main():
    app = find_app("velmora")
    if app is None:
        print("the program did not show up in the accessibility tree")
        return 1
    # The window may still be laying itself out: look again for a while.
    expected = [
        ("page tab", "Перекодировать файлы"),
        ("text", "Путь поиска"),
        ("text", "Маска"),
        ("push button", "Обзор"),
        ("push button", "Найти"),
        ("push button", "Остановить"),
        ("check box", "Искать в подкаталогах"),
        ("push button", "Перекодировать"),
        ("push button", "Очистить список"),
        ("check box", "Сохранять оригинал с расширением"),
        ("list", "Файлы"),
    ]
    missing = expected
    for _ in range(50):
        nodes = list(visible_nodes(app))
        seen = {(role, name) for role, name, _ in nodes}
        missing = [e for e in expected if e not in seen]
        # Qt names the tab bar after the page it shows.
        selected = [name for role, name, st in nodes if role == "page tab list"]
        stop_enabled = [st.contains(pyatspi.STATE_ENABLED) for role, name, st in nodes
                        if (role, name) == ("push button", "Остановить")]
        if not missing and selected == ["Перекодировать файлы"] and stop_enabled == [False]:
            print("1 passed, 0 failed")
            return 0
        time.sleep(0.2)
    print("missing:", missing, "selected tab:", selected, "stop enabled:", stop_enabled)
    print("0 passed, 1 failed")
    return 1


sys.exit(main())
