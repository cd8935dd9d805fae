// Stack text of the two engines the page meets (WebKit in the window, Chromium in
// the browser suites) turned into the frames of an error event.
//
//   WebKit:    "name@corvantis-app://localhost/assets/index.js:12:34", "global code@…",
//              "forEach@[native code]", or a bare location
//   Chromium:  "Error: message" then "    at name (https://…/a.js:12:34)",
//              "    at https://…/a.js:12:34", "    at async name (…)", "    at new Name (…)"

export interface Frame {
  function: string;
  filename: string;
  lineno?: number;
  colno?: number;
}

// How the page names itself: "corvantis-app://localhost". Files of the page are
// reported by their path on it; anything else keeps its whole address.
export function pagePath(location: string, pageOrigin: string): string {
  if (pageOrigin !== '' && location.startsWith(pageOrigin)) {
    const rest = location.slice(pageOrigin.length);
    if (rest === '') return '/';
    if (rest.startsWith('/')) return rest.replace(/[?#].*$/, '');
  }
  return location;
}

const POSITION = /^(.*):(\d+):(\d+)$/;

function frameAt(name: string, location: string, pageOrigin: string): Frame {
  const frame: Frame = { function: name === '' ? '?' : name, filename: location };
  const m = POSITION.exec(location);
  if (m) {
    frame.filename = pagePath(m[1] ?? '', pageOrigin);
    frame.lineno = Number(m[2]);
    frame.colno = Number(m[3]);
  }
  return frame;
}

function chromiumFrame(line: string, pageOrigin: string): Frame {
  let rest = line.slice(3).trim();
  if (rest.startsWith('async ')) rest = rest.slice(6);
  // "name (location)"; the location of an eval frame holds parentheses of its own.
  if (rest.endsWith(')')) {
    const open = rest.indexOf(' (');
    if (open > 0) return frameAt(rest.slice(0, open), rest.slice(open + 2, -1), pageOrigin);
  }
  return frameAt('', rest, pageOrigin);
}

function webkitFrame(line: string, pageOrigin: string): Frame {
  const at = line.indexOf('@');
  if (at < 0) {
    // A bare location, or a name with no location at all.
    return POSITION.test(line) ? frameAt('', line, pageOrigin) : { function: line, filename: '' };
  }
  return frameAt(line.slice(0, at), line.slice(at + 1), pageOrigin);
}

// Frames as the service lists them: the outermost call first, the throwing one last.
export function parseStack(stack: string, pageOrigin: string): Frame[] {
  const lines = stack.split('\n').map((l) => l.trim()).filter((l) => l !== '');
  const chromium = lines.some((l) => l.startsWith('at '));
  const frames: Frame[] = [];
  for (const line of lines) {
    if (chromium) {
      if (line.startsWith('at ')) frames.push(chromiumFrame(line, pageOrigin));
    } else {
      frames.push(webkitFrame(line, pageOrigin));
    }
  }
  // A frame that names neither a function nor a place ("@") says nothing.
  return frames.filter((f) => f.function !== '?' || f.filename !== '').reverse();
}
