// Checks one call against the command table (generated/command-table.json) the
// way the native dispatch reads it. Loaded as a plain script both in Node and
// in the page (the stub bridge), so it defines a global instead of exporting.
//
// corvantisCheckCall(table, name, args) → { error: string|null, problems: string[] }
//   error: the dispatch's own rejection text, or null when it would run the body;
//   problems: what the front end got wrong even where the dispatch lets it pass
//   (keys the table does not have, args that are not a plain object).
(function () {
  function readOne(command, arg, present, value) {
    const optional = arg.type === 'optional string' || arg.type === 'optional graphics choice';
    if (!present) return optional ? null : `command ${command} missing required key ${arg.name}`;
    const bad = (reason) => `invalid args \`${arg.name}\` for command \`${command}\`: ${reason}`;
    switch (arg.type) {
      case 'string':
        return typeof value === 'string' ? null : bad('expected a string');
      case 'optional string':
        return value === null || typeof value === 'string' ? null : bad('expected a string or null');
      case 'bool':
        return typeof value === 'boolean' ? null : bad('expected a boolean');
      case 'u32':
        return Number.isInteger(value) && value >= 0 && value <= 0xffffffff ? null : bad('expected a u32');
      case 'optional graphics choice':
        return value === null || value === 'dx11' || value === 'vulkan' ? null : bad('expected "dx11", "vulkan" or null');
      default:
        return bad(`unknown argument type ${arg.type}`);
    }
  }

  globalThis.corvantisCheckCall = function (table, name, args) {
    const spec = table.find((c) => c.name === name);
    if (!spec) return { error: `Command ${name} not found`, problems: [] };
    const problems = [];
    const isObject = typeof args === 'object' && args !== null && !Array.isArray(args);
    if (!isObject) problems.push(`${name}: arguments are not an object`);
    const known = new Set(spec.args.map((a) => a.name));
    for (const key of isObject ? Object.keys(args) : []) {
      if (!known.has(key)) problems.push(`${name}: key ${key} is not in the table`);
    }
    for (const arg of spec.args) {
      const present = isObject && Object.prototype.hasOwnProperty.call(args, arg.name);
      const error = readOne(name, arg, present, present ? args[arg.name] : undefined);
      if (error) return { error, problems };
    }
    return { error: null, problems };
  };
})();
