// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@solidjs/testing-library";
import { afterEach, describe, expect, it } from "vitest";
import { installStandInShell } from "../core/testing/stand-in-shell";
import { FirstPage } from "./FirstPage";

afterEach(() => {
  cleanup();
  delete globalThis.__shell;
});

describe("FirstPage", () => {
  it("shows the name and the version the shell reports, and no alert", async () => {
    installStandInShell({ "shell:app.version": () => "3.14.1" });
    render(() => <FirstPage />);

    expect(screen.getByTestId("first-page-title").textContent).toBe("Tarvel");
    expect((await screen.findByTestId("first-page-version")).textContent).toBe("Version 3.14.1");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  const failures: Array<[string, () => void, string]> = [
    [
      "the version command is refused",
      () => installStandInShell({}),
      "command `shell:app.version` not found",
    ],
    [
      "the version command fails",
      () =>
        installStandInShell({
          "shell:app.version": () => {
            throw new Error("shell operation `shell:app.version` is not allowed");
          },
        }),
      "shell operation `shell:app.version` is not allowed",
    ],
    ["there is no shell (plain browser)", () => {}, "Not running inside the desktop shell"],
  ];

  it.each(failures)("shows the error text in an alert when %s", async (_name, setUp, text) => {
    setUp();
    render(() => <FirstPage />);

    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe(text);
    expect(alert.dataset["testid"]).toBe("first-page-error");
    expect(screen.queryByTestId("first-page-version")).toBeNull();
    expect(screen.getByTestId("first-page-title").textContent).toBe("Tarvel");
  });

  it("counts the watched events the shell delivers, names the last, and unsubscribes on unmount", async () => {
    const shell = installStandInShell({ "shell:app.version": () => "1.0.0" });
    const { unmount } = render(() => <FirstPage />);
    await screen.findByTestId("first-page-version");
    const count = () => screen.getByTestId("first-page-event-count").textContent;
    const last = () => screen.queryByTestId("first-page-last-event")?.textContent;

    expect(count()).toBe("0");
    expect(last()).toBeUndefined();

    shell.emit(["runner://status", { state: "running" }], ["runner://event", { kind: "log" }]);
    expect(count()).toBe("2");
    expect(last()).toBe("runner://event");

    shell.emit(["window://focus", null]);
    expect(count()).toBe("2");

    shell.emit(["enroll://callback", "tarvel://enroll?code=abc"]);
    expect(count()).toBe("3");
    expect(last()).toBe("enroll://callback");
    expect(screen.getByTestId("first-page-events").textContent).toContain("enroll://callback");

    expect(shell.listenerCount()).toBe(3);
    unmount();
    expect(shell.listenerCount()).toBe(0);
  });

  const folderChoices: Array<[string, unknown, string | null, string | null]> = [
    ["shows the folder the user chose", "/home/u/work", "Chosen: /home/u/work", null],
    ["shows nothing when the dialog is cancelled", null, null, null],
    ["shows the error when the dialog fails", new Error("no display"), null, "no display"],
  ];

  it.each(folderChoices)("the folder button %s", async (_name, answer, shown, alert) => {
    const shell = installStandInShell({
      "shell:app.version": () => "1.0.0",
      "shell:path.resolve_directory": () => "/home/u",
      "shell:dialog.open": () => {
        if (answer instanceof Error) throw answer;
        return answer;
      },
    });
    render(() => <FirstPage />);
    await screen.findByTestId("first-page-version");

    fireEvent.click(screen.getByTestId("first-page-choose-folder"));
    await waitFor(() => expect(shell.calls.map((c) => c.cmd)).toContain("shell:dialog.open"));
    await waitFor(() => {
      expect(screen.queryByTestId("first-page-folder")?.textContent ?? null).toBe(shown);
      expect(screen.queryByRole("alert")?.textContent ?? null).toBe(alert);
    });
    expect(shell.calls.find((c) => c.cmd === "shell:dialog.open")?.args).toEqual({
      title: "Choose a folder",
      defaultPath: "/home/u",
      directory: true,
      multiple: false,
    });
  });
});
