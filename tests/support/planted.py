"""What the planted-names tests plant: a victim file or folder outside the
folder velmora works in, and the link, dangling link, FIFO or folder that
leads there from a name velmora would open. A victim must keep every byte
and mode, and nothing may appear beside it."""
import os
import shutil

VICTIM = b"the user's own bytes\n"


class Victim:
    """A file outside the folder, and a name beside it that must never be
    created, that the plant at `name` leads to."""

    def __init__(self, tmp_path, plant, name, content=VICTIM):
        self.plant = plant
        self.name = name
        self.content = content
        outside = tmp_path / "outside"
        outside.mkdir(exist_ok=True)
        self.file = str(outside / "victim")
        self.absent = str(outside / "never-created")
        with open(self.file, "wb") as f:
            f.write(content)
        os.makedirs(os.path.dirname(name), exist_ok=True)
        if os.path.lexists(name):
            os.remove(name)
        if plant == "link":
            os.symlink(self.file, name)
        elif plant == "dangling":
            os.symlink(self.absent, name)
        elif plant == "folder":
            os.mkdir(name)
        else:
            os.mkfifo(name)

    def untouched(self):
        with open(self.file, "rb") as f:
            assert f.read() == self.content
        assert not os.path.lexists(self.absent), "the dangling link's target was created"

    def reason(self):
        return "not a regular file" if self.plant in ("fifo", "folder") else "it is a symbolic link"


class VictimFolder:
    """A folder outside, holding files at the names velmora would use below
    the folder part `name`, that a link planted at `name` leads to (or,
    dangling, a folder that must never be made). `below` is a list of names
    (each holding VICTIM) or a mapping of names to their bytes. Nothing in it
    may change, mode included, and nothing may appear in it."""

    def __init__(self, tmp_path, plant, name, below):
        outside = tmp_path / "outside"
        self.dir = str(outside / "victim-folder")
        self.absent = str(outside / "never-created")
        os.makedirs(self.dir)
        files = below if isinstance(below, dict) else {rel: VICTIM for rel in below}
        for rel, data in files.items():
            os.makedirs(os.path.join(self.dir, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(self.dir, rel), "wb") as f:
                f.write(data)
        if os.path.isdir(name) and not os.path.islink(name):
            shutil.rmtree(name)
        os.makedirs(os.path.dirname(name), exist_ok=True)
        os.symlink(self.dir if plant == "link" else self.absent, name)
        self.name = name
        self.before = self.contents()

    def contents(self):
        found = {}
        for d, dirs, files in os.walk(self.dir):
            for entry in dirs + files:
                path = os.path.join(d, entry)
                data = open(path, "rb").read() if entry in files else None
                found[os.path.relpath(path, self.dir)] = (os.lstat(path).st_mode, data)
        return found

    def untouched(self):
        assert self.contents() == self.before, "the victim folder changed"
        assert not os.path.lexists(self.absent), "the dangling link's target was created"
