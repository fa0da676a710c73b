// The pages' modules must import each other in one direction only: a cycle
// makes what a module sees at load time depend on which file the bundler
// happened to reach first. Both page builds check the graph esbuild walked.

// The cycles among our own files in an esbuild metafile: for each group of
// files that all reach each other, the group and its shortest cycle through
// the group's first file, listed with that file repeated at the end.
export function importCycles(metafile) {
  const own = (path) => !path.includes("node_modules/");
  const graph = new Map();
  for (const [file, input] of Object.entries(metafile.inputs)) {
    if (!own(file)) continue;
    const targets = input.imports.filter((i) => !i.external && own(i.path) && i.path in metafile.inputs).map((i) => i.path);
    graph.set(file, [...new Set(targets)]);
  }

  // Tarjan's strongly connected components, without recursion so a long
  // import chain cannot overflow the stack.
  let counter = 0;
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const groups = [];
  for (const start of [...graph.keys()].sort()) {
    if (index.has(start)) continue;
    const work = [{ file: start, next: 0 }];
    index.set(start, counter);
    low.set(start, counter++);
    stack.push(start);
    onStack.add(start);
    while (work.length) {
      const top = work[work.length - 1];
      const targets = graph.get(top.file);
      if (top.next < targets.length) {
        const target = targets[top.next++];
        if (!index.has(target)) {
          index.set(target, counter);
          low.set(target, counter++);
          stack.push(target);
          onStack.add(target);
          work.push({ file: target, next: 0 });
        } else if (onStack.has(target)) {
          low.set(top.file, Math.min(low.get(top.file), index.get(target)));
        }
        continue;
      }
      work.pop();
      if (work.length) {
        const parent = work[work.length - 1].file;
        low.set(parent, Math.min(low.get(parent), low.get(top.file)));
      }
      if (low.get(top.file) !== index.get(top.file)) continue;
      const group = [];
      let member;
      do {
        member = stack.pop();
        onStack.delete(member);
        group.push(member);
      } while (member !== top.file);
      if (group.length > 1 || graph.get(top.file).includes(top.file)) groups.push(new Set(group));
    }
  }
  return groups
    .map((group) => ({ cycle: cycleWithin(graph, group), files: [...group].sort() }))
    .sort((a, b) => a.cycle[0].localeCompare(b.cycle[0]));
}

// The shortest way back to the group's first file (by name), staying inside it.
function cycleWithin(graph, group) {
  const first = [...group].sort()[0];
  const cameFrom = new Map();
  const queue = [first];
  while (queue.length) {
    const file = queue.shift();
    for (const target of graph.get(file)) {
      if (!group.has(target)) continue;
      if (target === first) {
        const path = [file];
        while (path[0] !== first) path.unshift(cameFrom.get(path[0]));
        return [...path, first];
      }
      if (cameFrom.has(target)) continue;
      cameFrom.set(target, file);
      queue.push(target);
    }
  }
  throw new Error(`no cycle through ${first}`);
}

export function describeImportCycles(what, cycles) {
  const lines = cycles.map(({ cycle, files }) =>
    `  ${cycle.join(" → ")}${files.length > cycle.length - 1 ? ` (${files.length} files reach each other: ${files.join(", ")})` : ""}`,
  );
  return `${what}: the modules import each other in a cycle:\n${lines.join("\n")}`;
}

// Ends a build whose bundles hold a cycle, naming every one.
export function refuseImportCycles(metafile, what) {
  const cycles = importCycles(metafile);
  if (!cycles.length) return;
  console.error(describeImportCycles(what, cycles));
  process.exit(1);
}
