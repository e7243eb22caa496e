"""Walks the running program's accessibility tree: the start page, then a check
and a batch of the files in its default search folder, read back as a screen
reader reads them. With "start-failure": the window that a settings file which
cannot be read opens instead, which names the file and the line; its button
ends the program."""
import os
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
        yield node
    except Exception:
        return
    for child in node:
        if child is not None:
            yield from visible_nodes(child)


def describe(node):
    return node.getRoleName(), node.name, node.getState()


def wait_for(app, test, tries=50):
    """Looks again for a while: the window may still be laying itself out or
    working. Answers the last result of test, which is true on success."""
    result = None
    for _ in range(tries):
        try:
            result = test(list(visible_nodes(app)))
        except Exception as e:  # a node that went away while it was read
            result = False, str(e)
        if result[0]:
            return result
        time.sleep(0.2)
    return result


def start_page(nodes):
    expected = [
        ("page tab", "Перекодировать файлы"),
        ("text", "Путь поиска"),
        ("text", "Маска"),
        ("push button", "Обзор"),
        ("push button", "Найти"),
        ("push button", "Остановить"),
        ("check box", "Искать в подкаталогах"),
        ("push button", "Перекодировать"),
        ("push button", "Проверить"),
        ("push button", "Очистить список"),
        ("check box", "Сохранять оригинал с расширением"),
        ("check box", "Не изменять файлы с потерями"),
        ("list", "Файлы"),
    ]
    seen = [describe(n) for n in nodes]
    missing = [e for e in expected if e not in {(r, name) for r, name, _ in seen}]
    # Qt names the tab bar after the page it shows.
    selected = [name for role, name, _ in seen if role == "page tab list"]
    stop_enabled = [st.contains(pyatspi.STATE_ENABLED) for role, name, st in seen
                    if (role, name) == ("push button", "Остановить")]
    skip_checked = [st.contains(pyatspi.STATE_CHECKED) for role, name, st in seen
                    if (role, name) == ("check box", "Не изменять файлы с потерями")]
    ok = (not missing and selected == ["Перекодировать файлы"] and stop_enabled == [False]
          and skip_checked == [True])
    return ok, f"missing: {missing} selected tab: {selected} stop enabled: {stop_enabled} " \
               f"skip lossy checked: {skip_checked}"


def press(app, name):
    for node in visible_nodes(app):
        if (node.getRoleName(), node.name) == ("push button", name):
            action = node.queryAction()
            for i in range(action.nActions):
                if action.getName(i) in ("Press", "press", "click"):
                    action.doAction(i)
                    return
            action.doAction(0)
            return
    raise RuntimeError(f"no button {name}")


def list_items(nodes):
    """(name, description) of each item of the file list, by file name."""
    items = {}
    for node in nodes:
        if (node.getRoleName(), node.name) != ("list", "Файлы"):
            continue
        for child in node:
            if child is not None and child.getRoleName() == "list item":
                items[child.name.rsplit("/", 1)[-1]] = child.description
    return items


def labels(nodes):
    return [n.name for n in nodes if n.getRoleName() == "label"]


def verdicts(expected, *texts):
    """The list holds these items with these verdicts, and labels show the texts
    (the status line, the counts under the list)."""
    def test(nodes):
        items = list_items(nodes)
        shown = labels(nodes)
        ok = items == expected and all(t in shown for t in texts)
        return ok, f"list: {items} labels: {shown}"
    return test


def contents(folder):
    return {name: open(os.path.join(folder, name), "rb").read() for name in os.listdir(folder)
            if name.endswith((".txt", ".txt~"))}


def start_failure(folder):
    app = find_app("velmora")
    if app is None:
        print("the program did not show up in the accessibility tree")
        return 1
    settings = os.path.join(folder, ".config", "velmora", "velmora.ini")

    def shown(nodes):
        texts = labels(nodes)
        ok = ("Программа не может запуститься." in texts
              and any(settings in t and "строка 3" in t for t in texts))
        return ok, f"labels: {texts}"
    ok, detail = wait_for(app, shown)
    if not ok:
        print(f"start failure: {detail}")
        return 1
    press(app, "OK")
    print("1 passed, 0 failed")
    return 0


def main():
    if sys.argv[2:] == ["start-failure"]:
        return start_failure(sys.argv[1])
    folder = sys.argv[1]
    before = contents(folder)
    app = find_app("velmora")
    if app is None:
        print("the program did not show up in the accessibility tree")
        return 1
    passed = failed = 0
    steps = [
        ("start page", None, start_page),
        ("search", "Найти",
         verdicts({"cp1251.txt": "", "utf8.txt": ""}, "Добавлено файлов: 2")),
        # A check writes nothing and tells each file's verdict, as the
        # description of its item; the name stays the path.
        ("check", "Проверить",
         verdicts({"cp1251.txt": "windows-1251, будет перекодирован",
                   "utf8.txt": "windows-1251, уже в UTF-8"}, "Проверка завершена",
                  "Будет перекодировано: 1 · без изменений: 0 · будет оставлено: 1")),
        # The batch takes the converted file off the list; the one left says why.
        ("batch", "Перекодировать",
         verdicts({"utf8.txt": "windows-1251, уже в UTF-8"},
                  "При обработке файлов возникли ошибки, обратитесь к логу для подробностей",
                  "Перекодировано: 1 · без изменений: 0 · оставлено: 1")),
    ]
    for name, button, test in steps:
        if button:
            press(app, button)
        ok, detail = wait_for(app, test)
        if ok and button == "Проверить" and contents(folder) != before:
            ok, detail = False, f"the check changed files: {contents(folder)}"
        if ok:
            passed += 1
        else:
            failed += 1
            print(f"{name}: {detail}")
            break
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


sys.exit(main())
