"""Runs inside lldb: what the corvel server's front end does for one rank.

Connects to the rank's debug server, lets the rank run, and when the file
named by DEMO_STOP appears, interrupts it and writes where each thread waits
to DEMO_OUT; then ends the rank. If the rank ends by itself first, DEMO_OUT
says how it ended.

Loaded with: lldb-16 -b -o "command script import rank_debugger.py"
with DEMO_PORT, DEMO_STOP and DEMO_OUT in the environment."""
import os
import time

import lldb


def wait_for_state(listener, process, states, timeout):
    deadline = time.monotonic() + timeout
    event = lldb.SBEvent()
    while time.monotonic() < deadline:
        if process.GetState() in states:
            return process.GetState()
        if listener.WaitForEvent(1, event):
            state = lldb.SBProcess.GetStateFromEvent(event)
            if state in states:
                return state
    return process.GetState()


def describe(process):
    lines = []
    for thread in process:
        lines.append(f"thread #{thread.GetIndexID()} {thread.GetName() or ''}".rstrip())
        for frame in thread:
            name = frame.GetFunctionName() or "??"
            entry = frame.GetLineEntry()
            where = ""
            if entry.IsValid() and entry.GetFileSpec().GetFilename():
                where = f" at {entry.GetFileSpec().GetFilename()}:{entry.GetLine()}"
            lines.append(f"  #{frame.GetFrameID()} {name}{where}")
    return "\n".join(lines) + "\n"


def __lldb_init_module(debugger, internal_dict):
    port, stop_file, out = (os.environ["DEMO_PORT"], os.environ["DEMO_STOP"],
                            os.environ["DEMO_OUT"])
    result = lldb.SBCommandReturnObject()
    debugger.SetAsync(False)
    debugger.GetCommandInterpreter().HandleCommand(f"gdb-remote 127.0.0.1:{port}", result)
    process = debugger.GetSelectedTarget().GetProcess()
    if not process.IsValid():
        with open(out, "w") as f:
            f.write(f"could not connect: {result.GetError()}\n")
        return
    debugger.SetAsync(True)
    listener = debugger.GetListener()
    process.Continue()
    while not os.path.exists(stop_file):
        state = wait_for_state(listener, process, (lldb.eStateExited,), 0.2)
        if state == lldb.eStateExited:
            with open(out, "w") as f:
                f.write(f"exited with status {process.GetExitStatus()}\n")
            return
    process.Stop()
    wait_for_state(listener, process, (lldb.eStateStopped,), 10)
    with open(out, "w") as f:
        f.write(describe(process))
    process.Kill()
