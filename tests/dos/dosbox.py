"""DOSBox as carvex's tests run it: one headless session that runs one batch.

    run_session(dosbox, session, batch_lines, drive=None, as_nobody=False, timeout=240)

The batch becomes RUN.BAT on drive C:, the folder `drive` (`session`/c when
not given); `session` holds the configuration, DOSBox's HOME and its log,
dosbox.log. The machine has 16 MB of memory, of which DOS offers only the
conventional memory (no XMS, EMS or UMB), no sound, no joystick and no serial
ports, and it runs at full speed.
After the batch the session writes C:\\DONE.TXT; a session that does not get
there within `timeout` seconds, or whose DOSBox cannot start or fails,
raises RuntimeError. When it succeeds, RUN.BAT and DONE.TXT are removed
again, so that the drive holds what the batch left.

With as_nobody, DOSBox runs as the unprivileged user of tests/harness.py,
to whom the whole session (the drive in it included) is given.
"""

import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import harness  # noqa: E402

CONFIG = """\
[sdl]
fullscreen=false
output=surface
[dosbox]
machine=svga_s3
memsize=16
[cpu]
core=auto
cycles=max
[mixer]
nosound=true
[midi]
mpu401=none
mididevice=none
[sblaster]
sbtype=none
[gus]
gus=false
[speaker]
pcspeaker=false
tandy=off
disney=false
[joystick]
joysticktype=none
[serial]
serial1=disabled
serial2=disabled
serial3=disabled
serial4=disabled
[dos]
xms=false
ems=false
umb=false
[autoexec]
mount c "{drive}"
c:
call RUN.BAT
echo done> C:\\DONE.TXT
exit
"""


def run_session(dosbox, session, batch_lines, drive=None, as_nobody=False, timeout=240):
    session = Path(session)
    drive = Path(drive) if drive is not None else session / "c"
    home = session / "home"
    home.mkdir(exist_ok=True)
    batch, done = drive / "RUN.BAT", drive / "DONE.TXT"
    done.unlink(missing_ok=True)
    batch.write_bytes(("\r\n".join(batch_lines) + "\r\n").encode())
    config = session / "dosbox.conf"
    config.write_text(CONFIG.format(drive=drive))
    env = dict(os.environ, HOME=str(home), SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
    command = ["timeout", "-k", "5", str(timeout), dosbox, "-conf", str(config)]
    if as_nobody:
        command = harness.as_nobody(command)
        for path in [session, *session.rglob("*")]:
            if not path.is_symlink():
                os.chown(path, harness.NOBODY, harness.NOBODY)
    log = session / "dosbox.log"
    with open(log, "wb") as out:
        try:
            result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, env=env, cwd=session)
        except OSError as error:
            raise RuntimeError(f"DOSBox could not be started: {error}") from error
    if result.returncode == 124:
        raise RuntimeError(f"DOSBox did not finish within {timeout} s (log: {log})")
    if result.returncode != 0 or not done.exists():
        raise RuntimeError(f"DOSBox did not run the batch to its end (exit status "
                           f"{result.returncode}); its output:\n{log.read_text(errors='replace')}")
    batch.unlink()
    done.unlink()
