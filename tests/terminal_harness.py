"""Runs kova inside a real terminal (tmux, 80x25, UTF-8) and reads the screen back."""

import os
import shutil
import subprocess
import tempfile
import time


class TerminalRun:
    def __init__(self, rows, cursor_column, cursor_row, cursor_visible, exit_status):
        self.rows = rows                      # the 25 screen rows, trailing blanks removed
        self.cursor_column = cursor_column    # counted from 1
        self.cursor_row = cursor_row          # counted from 1
        self.cursor_visible = cursor_visible
        self.exit_status = exit_status


def run_in_terminal(command, cwd, columns=80, rows=25, timeout=20.0, environment=()):
    """Runs `command` (a list) in a fresh tmux server and returns what the terminal shows.
    `environment` holds NAME=VALUE words that the command gets besides the UTF-8 locale."""
    if shutil.which("tmux") is None:
        raise RuntimeError("tmux is not installed")
    socket_dir = tempfile.mkdtemp(prefix="kova-tmux-")
    socket = os.path.join(socket_dir, "socket")
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", TERM="xterm-256color")
    env.pop("TMUX", None)

    def tmux(*args):
        return subprocess.run(["tmux", "-S", socket, "-f", "/dev/null", *args], env=env,
                              check=True, capture_output=True, text=True).stdout

    try:
        # kova's exit status goes to a file and the pane then waits silently, so that the
        # screen and the cursor stay exactly as kova left them.
        status_file = os.path.join(socket_dir, "status")
        shell_command = " ".join("'" + part.replace("'", "'\\''") + "'" for part in command)
        script = f"{shell_command}; echo $? > '{status_file}'; exec sleep 600"
        tmux("new-session", "-d", "-x", str(columns), "-y", str(rows), "-c", cwd,
             "env", "LANG=C.UTF-8", "LC_ALL=C.UTF-8", *environment, "sh", "-c", script)
        tmux("set-option", "-g", "status", "off")
        deadline = time.monotonic() + timeout
        while not os.path.exists(status_file) or not open(status_file).read().endswith("\n"):
            if time.monotonic() > deadline:
                raise TimeoutError("kova did not finish in the terminal")
            time.sleep(0.05)
        screen = tmux("capture-pane", "-p", "-N").split("\n")[:rows]
        screen += [""] * (rows - len(screen))
        x, y, visible = tmux("display-message", "-p",
                             "#{cursor_x} #{cursor_y} #{cursor_flag}").split()
        status = int(open(status_file).read())
        return TerminalRun([line.rstrip() for line in screen], int(x) + 1, int(y) + 1,
                           visible == "1", status)
    finally:
        subprocess.run(["tmux", "-S", socket, "kill-server"], env=env, capture_output=True)
        shutil.rmtree(socket_dir, ignore_errors=True)


BOX = [
    "  ┌────────────────────────────────────────────────────────────┐",
    "  │                         KOVA v1.00                         │",
    "  │                             by                             │",
    "  │                        Quelvaranthe                        │",
    "  ├────────────────────────────────────────────────────────────┤",
    "  │                                                            │",
    "  │ Processing:                                                │",
    "  │ Comments  :                                                │",
    "  │ Last .STR :                                                │",
    "  │ Last Msg  :                                                │",
    "  └────────────────────────────────────────────────────────────┘",
]


def with_field(row_text, value, column=19):
    """The box row with `value` written over it from `column` on."""
    start = column - 1
    padded = row_text.ljust(start)
    return (padded[:start] + value + padded[start + len(value):]).rstrip()
