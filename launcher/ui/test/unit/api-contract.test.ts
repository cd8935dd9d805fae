import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { COMMANDS, launcherApi } from '../../src/bridge/api';
import type { EventMessage, NativeIpc } from '../../src/bridge/transport';
import { checkCall, loadCommandTable, type TableArg, type TableCommand } from '../support/command-table';

const table: TableCommand[] = loadCommandTable();

interface Sent {
  name: string;
  args: Record<string, unknown>;
}

// A recording transport in place of the native one.
const sent: Sent[] = [];
const ipc: NativeIpc = {
  invoke(name, args) {
    sent.push({ name, args: JSON.parse(JSON.stringify(args)) as Record<string, unknown> });
    return Promise.resolve(name === 'plugin:event|listen' ? 41 : null);
  },
};

beforeAll(() => {
  (globalThis as { window?: unknown }).window = { __CORVANTIS_IPC__: ipc };
});
afterEach(() => {
  sent.length = 0;
});

const camel = (name: string) => name.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());

function sample(arg: TableArg): unknown {
  switch (arg.type) {
    case 'string':
    case 'optional string':
      return `${arg.name}-value`;
    case 'bool':
      return true;
    case 'u32':
      return 7;
    case 'optional graphics choice':
      return 'dx11';
  }
}

type AnyWrapper = (...params: unknown[]) => Promise<unknown>;
const wrapper = (name: string) => (launcherApi as unknown as Record<string, AnyWrapper>)[name]!;

describe('launcherApi against the dispatch table', () => {
  it('has one camelCase wrapper per table command, and nothing the table lacks', () => {
    expect(table.length).toBe(62);
    expect(Object.keys(COMMANDS).sort()).toEqual(table.map((c) => camel(c.name)).sort());
    for (const [name, spec] of Object.entries(COMMANDS)) expect(camel(spec.command)).toBe(name);
    expect(Object.keys(launcherApi)).toHaveLength(64);
  });

  it.each(table.map((c) => [c.name, c] as const))('%s sends every table key with a fitting type', async (name, command) => {
    const spec = COMMANDS[camel(name) as keyof typeof COMMANDS];
    // Parameters follow the wrapper's own key order, which may differ from the table's.
    const params = spec.keys.map((key) => sample(command.args.find((a) => a.name === key)!));
    await wrapper(camel(name))(...params);
    expect(sent).toHaveLength(1);
    expect(sent[0]!.name).toBe(name);
    expect(checkCall(table, name, sent[0]!.args)).toEqual({ error: null, problems: [] });
    expect(Object.keys(sent[0]!.args).sort()).toEqual(command.args.map((a) => a.name).sort());
  });

  it('leaves out an undefined channel and sends a null graphics choice', async () => {
    await launcherApi.channelCurrent('moonharbor.demo');
    await launcherApi.startInstall('moonharbor.base', undefined);
    await launcherApi.setSafeModeRhi(null);
    expect(sent).toEqual([
      { name: 'channel_current', args: { sku: 'moonharbor.demo' } },
      { name: 'start_install', args: { sku: 'moonharbor.base' } },
      { name: 'set_safe_mode_rhi', args: { rhi: null } },
    ]);
    for (const call of sent) expect(checkCall(table, call.name, call.args).error).toBeNull();
  });

  it('sends a frontend error report the dispatch accepts', async () => {
    await launcherApi.logFrontendError('boom', 'unhandledrejection', 0, 0, null, true);
    expect(sent[0]!.args).toEqual({
      message: 'boom',
      source: 'unhandledrejection',
      line: 0,
      column: 0,
      stack: null,
      fatal: true,
    });
    expect(checkCall(table, 'log_frontend_error', sent[0]!.args).error).toBeNull();
    // What the dispatch refuses, so the page must never send it.
    expect(checkCall(table, 'log_frontend_error', { ...sent[0]!.args, line: -1 }).error).toMatch(/`line`/);
    expect(checkCall(table, 'log_frontend_error', { ...sent[0]!.args, column: 1.5 }).error).toMatch(/`column`/);
  });

  it('subscribes, hands over the payload alone, and drops the handler before unlistening', async () => {
    const payloads: unknown[] = [];
    const unlisten = await launcherApi.onInstallProgress((p) => payloads.push(p));
    expect(sent[0]).toEqual({
      name: 'plugin:event|listen',
      args: { event: 'install://progress', target: { kind: 'Any' }, handler: expect.any(Number) },
    });
    const handler = sent[0]!.args.handler as number;
    const deliver = ipc.deliver!;
    const message: EventMessage = { event: 'install://progress', id: 41, payload: { phase: 'verifying' } };
    deliver(handler, message);
    const pending = unlisten();
    deliver(handler, message); // arrives while the shell is still dropping it
    await pending;
    expect(payloads).toEqual([{ phase: 'verifying' }]);
    expect(sent[1]).toEqual({ name: 'plugin:event|unlisten', args: { event: 'install://progress', eventId: 41 } });

    await launcherApi.onGameExited(() => {});
    expect(sent[2]!.args.event).toBe('game://exited');
  });
});
