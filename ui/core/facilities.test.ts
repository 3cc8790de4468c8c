import { afterEach, describe, expect, it, vi } from "vitest";
import { dialog, path } from "./facilities";
import { NOT_IN_SHELL } from "./native";
import { openExternal } from "./opener";
import { installStandInShell } from "./testing/stand-in-shell";

type Modules = { dialog: typeof import("./dialog"); path: typeof import("./path") };

afterEach(() => {
  delete globalThis.__shell;
  vi.unstubAllGlobals();
});

/** [what, the call, the shell operation, its arguments, the shell's answer, the result]. */
const calls: Array<[string, (m: Modules) => Promise<unknown>, string, Record<string, unknown>, unknown, unknown]> = [
  ["message with title and kind", (m) => m.dialog.message("Saved.", { title: "Tarvel", kind: "warning" }),
    "shell:dialog.message", { message: "Saved.", title: "Tarvel", kind: "warning" }, null, undefined],
  ["message with no options", (m) => m.dialog.message("Hi"), "shell:dialog.message", { message: "Hi" }, null, undefined],
  ["openFolder", (m) => m.dialog.openFolder({ title: "Work folder", defaultPath: "/home/u" }),
    "shell:dialog.open", { title: "Work folder", defaultPath: "/home/u", directory: true, multiple: false }, "/home/u/w", "/home/u/w"],
  ["openFolder cancelled", (m) => m.dialog.openFolder(), "shell:dialog.open", { directory: true, multiple: false }, null, null],
  ["open of several files", (m) => m.dialog.open({ multiple: true, title: undefined }),
    "shell:dialog.open", { multiple: true }, ["/a", "/b"], ["/a", "/b"]],
  ["save", (m) => m.dialog.save({ defaultPath: "/home/u/log.txt" }),
    "shell:dialog.save", { defaultPath: "/home/u/log.txt" }, "/home/u/out.txt", "/home/u/out.txt"],
  ["homeDir", (m) => m.path.homeDir(), "shell:path.resolve_directory", { directory: "home" }, "/home/u", "/home/u"],
  ["resolveDirectory", (m) => m.path.resolveDirectory("appData"),
    "shell:path.resolve_directory", { directory: "appData" }, "/home/u/.local/share/x", "/home/u/.local/share/x"],
  ["join", (m) => m.path.join("/srv", "w", "a.txt"), "shell:path.join", { parts: ["/srv", "w", "a.txt"] }, "/srv/w/a.txt", "/srv/w/a.txt"],
  ["resolve", (m) => m.path.resolve("w", ".."), "shell:path.resolve", { parts: ["w", ".."] }, "/cwd", "/cwd"],
  ["basename", (m) => m.path.basename("/srv/a.txt"), "shell:path.basename", { path: "/srv/a.txt" }, "a.txt", "a.txt"],
  ["dirname", (m) => m.path.dirname("/srv/a.txt"), "shell:path.dirname", { path: "/srv/a.txt" }, "/srv", "/srv"],
  ["extname", (m) => m.path.extname("/srv/a.txt"), "shell:path.extname", { path: "/srv/a.txt" }, ".txt", ".txt"],
  ["normalize", (m) => m.path.normalize("/srv//w/../a"), "shell:path.normalize", { path: "/srv//w/../a" }, "/srv/a", "/srv/a"],
  ["isAbsolute", (m) => m.path.isAbsolute("w/a"), "shell:path.is_absolute", { path: "w/a" }, false, false],
];

describe("dialog and path, loaded on demand", () => {
  it.each(calls)("%s calls the shell with the documented arguments", async (_n, call, cmd, args, answer, result) => {
    const shell = installStandInShell({ [cmd]: () => answer });
    const modules = { dialog: await dialog(), path: await path() };
    expect(await call(modules)).toEqual(result);
    expect(shell.calls).toEqual([{ cmd, args }]);
  });

  it("pass a refusal of the shell on to the caller", async () => {
    installStandInShell({});
    const { openFolder } = await dialog();
    await expect(openFolder()).rejects.toThrow("command `shell:dialog.open` not found");
  });
});

describe("openExternal", () => {
  it("hands the target to the shell", async () => {
    const shell = installStandInShell({ "shell:opener.open": () => null });
    await openExternal(new URL("https://tarvel.example/docs"));
    await openExternal("/home/u/report.pdf");
    expect(shell.calls).toEqual([
      { cmd: "shell:opener.open", args: { target: "https://tarvel.example/docs" } },
      { cmd: "shell:opener.open", args: { target: "/home/u/report.pdf" } },
    ]);
  });

  const outside: Array<[string, string, boolean]> = [
    ["an https link opens in a new tab", "https://tarvel.example/a", true],
    ["so does a mailto link", "mailto:help@tarvel.example", true],
    ["a file path needs the shell", "/home/u/report.pdf", false],
  ];

  it.each(outside)("outside the shell: %s", async (_n, target, opens) => {
    const open = vi.fn();
    vi.stubGlobal("open", open);
    const outcome = await openExternal(target).then(() => "opened", (e: unknown) => (e as Error).message);
    expect(outcome).toBe(opens ? "opened" : NOT_IN_SHELL);
    expect(open.mock.calls).toEqual(opens ? [[target, "_blank", "noopener,noreferrer"]] : []);
  });
});
