// The one seam between the page and native code.
//
// The native shell injects a script at document start, before any page script
// runs, that defines `window.__CORVANTIS_IPC__` with one member:
//
//   invoke(name: string, args: object): Promise<unknown>
//     Sends one call. `name` is a launcher command ("start_install") or a shell
//     operation ("plugin:window|minimize"); `args` is a plain JSON object. The
//     promise resolves with the parsed answer (null for a command that answers
//     nothing) and rejects with the parsed error value: an object tagged by a
//     string `code`, a plain string, or whatever else the native side answers.
//     Over WebKitGTK this is a script message handler with reply: the injected
//     script posts {name, args} and parses the reply's JSON text.
//
// This module then adds the page's half to the same object:
//
//   deliver(handler: number, message: {event: string, id: number, payload: unknown}): void
//     Native code calls it (evaluate_javascript on the main thread) to hand an
//     event to the page callback registered under `handler`. Unknown handler
//     ids are ignored: the page may have dropped a listener while an event was
//     on its way.
//
// Subscribing is the shell operation "plugin:event|listen" with `event` (the
// event name), `target` ({kind: "Any"} or {kind: "Window", label}) and
// `handler` (the callback id from the page's table); it answers the event id.
// "plugin:event|unlisten" with `event` and `eventId` drops it.
//
// The test suites install a stub bridge through the same global, so the page
// code under test is exactly what runs in the window.

export const IPC_GLOBAL = '__CORVANTIS_IPC__';

/** The attribute that marks the element the shell drags the window by (and maximizes on double click). */
export const DRAG_REGION_ATTRIBUTE = 'data-corvantis-drag-region';

/** The event native code emits to the window after every resize, maximize and restore. */
export const WINDOW_RESIZED_EVENT = 'window://resized';

/** The label of the one window the page lives in. */
export const MAIN_WINDOW = 'main';

export interface EventMessage<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventTarget =
  | { kind: 'Any' }
  | { kind: 'Window'; label: string };

export interface NativeIpc {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  deliver?: (handler: number, message: EventMessage) => void;
}

declare global {
  interface Window {
    __CORVANTIS_IPC__?: NativeIpc;
  }
}

const callbacks = new Map<number, (message: EventMessage) => void>();
let nextCallback = 1;

function ipc(): NativeIpc {
  const bridge = window.__CORVANTIS_IPC__;
  if (!bridge || typeof bridge.invoke !== 'function') {
    throw new Error('the native bridge is missing');
  }
  if (bridge.deliver === undefined) {
    bridge.deliver = (handler, message) => {
      callbacks.get(handler)?.(message);
    };
  }
  return bridge;
}

/** Calls a native command or shell operation. */
export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return ipc().invoke(name, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

export type Unlisten = () => Promise<void>;

/**
 * Subscribes `handler` to a native event. Resolves with the function that
 * removes it: the local callback goes first, so nothing is delivered after
 * that call even while the shell is still dropping its side.
 */
export async function listen<T>(
  event: string,
  handler: (payload: T, message: EventMessage<T>) => void,
  target: EventTarget = { kind: 'Any' },
): Promise<Unlisten> {
  const bridge = ipc();
  const callbackId = nextCallback++;
  callbacks.set(callbackId, (message) => handler(message.payload as T, message as EventMessage<T>));
  let eventId: number;
  try {
    eventId = (await bridge.invoke('plugin:event|listen', { event, target, handler: callbackId })) as number;
  } catch (error) {
    callbacks.delete(callbackId);
    throw error;
  }
  return async () => {
    callbacks.delete(callbackId);
    await invoke('plugin:event|unlisten', { event, eventId });
  };
}
