import { readFileSync } from 'node:fs';
import './check-call.js';

export interface TableArg {
  name: string;
  type: 'string' | 'optional string' | 'bool' | 'u32' | 'optional graphics choice';
}

export interface TableCommand {
  name: string;
  args: TableArg[];
}

export interface CallCheck {
  error: string | null;
  problems: string[];
}

declare global {
  var corvantisCheckCall: (table: TableCommand[], name: string, args: unknown) => CallCheck;
}

/** The native dispatch table the build wrote; a missing table fails the suite. */
export function loadCommandTable(): TableCommand[] {
  const path = process.env.CORVANTIS_COMMAND_TABLE_JSON;
  if (!path) throw new Error('CORVANTIS_COMMAND_TABLE_JSON is not set (ctest sets it to build/<preset>/generated/command-table.json)');
  return JSON.parse(readFileSync(path, 'utf8')) as TableCommand[];
}

export const checkCall = (table: TableCommand[], name: string, args: unknown): CallCheck =>
  globalThis.corvantisCheckCall(table, name, args);
