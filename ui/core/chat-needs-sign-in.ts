// Whether the chat's last send was refused for want of a valid token. The shell tries the
// throttled token refresh while it is set; a sign-in clears it.
import { cell, readonly, type ReadonlyCell } from "./cell";
import { chatAuth } from "./chat-auth";

const state = cell(false);

export const chatNeedsSignIn: ReadonlyCell<boolean> = readonly(state);

export function setChatNeedsSignIn(value: boolean): void {
  state.set(value);
}

chatAuth.subscribe((auth) => {
  if (auth.signedIn) state.set(false);
});
