// A fake native side for engine tests: records every command with its arguments and
// answers from a table; a name missing from the table answers the router's refusal, as
// a headless run does for commands it does not serve.
import { UNSUPPORTED_COMMAND_MESSAGE, setInvokeBackend } from "../invoke";

export type FakeHandler = (args: Record<string, unknown>) => unknown;

export function fakeNative(table: Record<string, FakeHandler> = {}): [string, Record<string, unknown>][] {
  const sent: [string, Record<string, unknown>][] = [];
  setInvokeBackend(async (command, args) => {
    const a = args as Record<string, unknown>;
    sent.push([command, a]);
    const handler = table[command];
    if (!handler) throw new Error(UNSUPPORTED_COMMAND_MESSAGE);
    return handler(a);
  });
  return sent;
}

// A successful file or git envelope with this data.
export const envelope = (data: unknown) => () => ({ success: true, data, error: null });
