// The stub native bridge, run as an init script before the page's own scripts.
// It records every call in order, checks launcher commands against the command
// table as the dispatch does, answers from per-command answers that a test can
// change (a value, an error, or held until the test releases it), answers the
// shell's own operations and plays events through the page's deliver().
// Expects window.__STUB_CONFIG__ = {table, answers} and corvantisCheckCall.
(function () {
  const config = window.__STUB_CONFIG__;
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const directions = ['North', 'South', 'East', 'West', 'NorthEast', 'NorthWest', 'SouthEast', 'SouthWest'];
  const granted = new Set([
    'plugin:app|version',
    'plugin:event|listen',
    'plugin:event|unlisten',
    'plugin:window|minimize',
    'plugin:window|close',
    'plugin:window|start_resize_dragging',
    'plugin:window|is_maximized',
  ]);

  const stub = {
    calls: [],
    problems: [],
    violations: [],
    answers: Object.assign({}, config.answers),
    held: [],
    listeners: [],
    nextEventId: 1,
    maximized: false,
  };
  window.__stub = stub;

  document.addEventListener('securitypolicyviolation', (e) => {
    stub.violations.push(`${e.violatedDirective}: ${e.blockedURI}`);
  });

  function settle(answer, name) {
    if (answer === undefined) return Promise.resolve(null);
    if (answer.hold) {
      return new Promise((resolve, reject) => stub.held.push({ name, resolve, reject }));
    }
    if ('error' in answer) return Promise.reject(clone(answer.error));
    return Promise.resolve(clone(answer.value));
  }

  function shell(name, args) {
    if (!granted.has(name)) {
      stub.problems.push(`${name} is not granted to the page`);
      return Promise.reject(`Command ${name} not allowed by ACL`);
    }
    if (name.startsWith('plugin:window|') && args.label !== 'main') {
      stub.problems.push(`${name} for window ${args.label}`);
    }
    switch (name) {
      case 'plugin:window|is_maximized':
        return Promise.resolve(stub.maximized);
      case 'plugin:window|start_resize_dragging':
        if (!directions.includes(args.value)) stub.problems.push(`resize direction ${args.value}`);
        return Promise.resolve(null);
      case 'plugin:event|listen': {
        if (!Number.isInteger(args.handler)) stub.problems.push(`listen without a numeric handler`);
        const id = stub.nextEventId++;
        stub.listeners.push({ event: args.event, target: args.target, handler: args.handler, id });
        return Promise.resolve(id);
      }
      case 'plugin:event|unlisten':
        stub.listeners = stub.listeners.filter((l) => !(l.event === args.event && l.id === args.eventId));
        return Promise.resolve(null);
      default:
        return settle(stub.answers[name], name);
    }
  }

  window.__CORVANTIS_IPC__ = {
    invoke(name, args) {
      stub.calls.push({ name, args: clone(args) });
      if (name.startsWith('plugin:')) return shell(name, args);
      const check = globalThis.corvantisCheckCall(config.table, name, args);
      stub.problems.push(...check.problems);
      if (check.error !== null) {
        stub.problems.push(check.error);
        return Promise.reject(check.error);
      }
      return settle(stub.answers[name], name);
    },
  };

  stub.emit = (event, payload) => {
    for (const l of stub.listeners.filter((x) => x.event === event)) {
      window.__CORVANTIS_IPC__.deliver?.(l.handler, { event, id: l.id, payload: clone(payload) });
    }
  };
  stub.release = (name, outcome) => {
    const i = stub.held.findIndex((h) => h.name === name);
    if (i < 0) throw new Error(`no held call of ${name}`);
    const [held] = stub.held.splice(i, 1);
    if (outcome && 'error' in outcome) held.reject(clone(outcome.error));
    else held.resolve(clone(outcome ? outcome.value : null));
  };
})();
