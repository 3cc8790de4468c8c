import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  loadRunnerAutoUpdate,
  RUNNER_UPDATES_ADMIN_ONLY,
  RUNNER_UPDATES_SIGN_IN,
  saveRunnerAutoUpdate,
} from "./runner-updates";
import { answer, closedPort, startLocalServer, type Handler, type LocalServer } from "./testing/local-server";

let server: LocalServer;

beforeAll(async () => {
  server = await startLocalServer();
});
afterAll(() => server.stop());
beforeEach(() => {
  server.requests.length = 0;
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

const signedIn = () => ({ serverUrl: server.url, chatToken: "tok-1" });

describe("reading the workspace runner-update setting", () => {
  const cases: Array<[string, Handler, boolean]> = [
    ["an explicit false", answer(200, { autoUpdate: false }), false],
    ["an explicit true", answer(200, { autoUpdate: true }), true],
    ["a missing field", answer(200, {}), true],
    ["a false that is a string", answer(200, { autoUpdate: "false" }), true],
    ["a body that is not JSON", answer(200, "<html>"), true],
    ["a refusal for a missing sign-in", answer(401, { error: "sign in" }), true],
    ["a server failure carrying false", answer(500, { autoUpdate: false }), true],
  ];

  it.each(cases)("reads %s as the setting shown", async (_name, handler, expected) => {
    server.handle(handler);
    expect(await loadRunnerAutoUpdate(signedIn())).toBe(expected);
    expect(server.requests[0]).toMatchObject({ method: "GET", url: "/api/workspace/runner-updates" });
  });

  it("sends the chat token when there is one and no authorization without it; a server it cannot reach reads as on", async () => {
    server.handle(answer(200, { autoUpdate: false }));
    await loadRunnerAutoUpdate(signedIn());
    await loadRunnerAutoUpdate({ serverUrl: server.url, chatToken: null });
    expect(server.requests.map((r) => r.headers.authorization)).toEqual(["Bearer tok-1", undefined]);
    expect(await loadRunnerAutoUpdate({ serverUrl: `http://127.0.0.1:${await closedPort()}`, chatToken: "t" })).toBe(true);
  });
});

describe("changing the workspace runner-update setting", () => {
  it("puts the requested value as JSON with the token and takes the server's answer", async () => {
    server.handle(answer(200, { autoUpdate: true }));
    expect(await saveRunnerAutoUpdate(signedIn(), false)).toBe(true);
    const [sent] = server.requests;
    expect(sent).toMatchObject({ method: "PUT", url: "/api/workspace/runner-updates", body: '{"autoUpdate":false}' });
    expect(sent?.headers).toMatchObject({ "content-type": "application/json", authorization: "Bearer tok-1" });
  });

  const refusals: Array<[string, Handler, number, string]> = [
    ["not signed in", answer(401, { error: "no token" }), 401, RUNNER_UPDATES_SIGN_IN],
    ["not an admin", answer(403, { error: "Sam is not a workspace admin" }), 403, RUNNER_UPDATES_ADMIN_ONLY],
    ["another failure with a reason phrase", answer(502, "", "Bad Gateway"), 502, "Bad Gateway"],
    ["another failure without a reason phrase", answer(500, "", ""), 500, "HTTP 500"],
  ];

  it.each(refusals)("fails with the sentence for %s", async (_name, handler, status, message) => {
    server.handle(handler);
    await expect(saveRunnerAutoUpdate(signedIn(), false)).rejects.toMatchObject({ status, message });
  });

  it("names the server it could not reach and why", async () => {
    const serverUrl = `http://127.0.0.1:${await closedPort()}`;
    const failure = await saveRunnerAutoUpdate({ serverUrl, chatToken: null }, true).catch((reason: unknown) => reason);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toMatch(new RegExp(`^Could not reach Tarvel at ${serverUrl}: \\S`));
  });
});
