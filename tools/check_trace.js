// Checks a vornc trace-event file against the schedule document of the same
// run, in the browser that would show it. Writes "ok ..." or "FAIL: ..." into
// the page's #result element; the page embeds both files as JSON.
(function () {
  const failures = [];
  const fail = (text) => { if (failures.length < 20) failures.push(text); };
  const trace = JSON.parse(document.getElementById("trace").textContent);
  const doc = JSON.parse(document.getElementById("schedule").textContent);
  const schedule = doc.schedule;
  const phases = schedule.phases;
  const perTrack = trace.otherData.tiles_per_track;
  const computeCycles = trace.otherData.compute_slice_cycles;
  const expectedTracks = Math.ceil(schedule.tile_count / perTrack);
  const cycles = new Map(doc.exchange_phases.map((e) => [e.phase, e.cost.estimated_cycles]));

  const names = new Map();
  const slices = new Map();
  const slots = new Map();
  for (const e of trace.traceEvents) {
    if (e.ph === "M" && e.name === "thread_name") names.set(e.tid, e.args.name);
    if (e.ph !== "X") continue;
    const into = e.cat === "phase" ? slices : e.cat === "slot" ? slots : null;
    if (into === null) { fail(`event of unknown category ${e.cat}`); continue; }
    if (!into.has(e.tid)) into.set(e.tid, []);
    into.get(e.tid).push(e);
  }
  if (names.size !== expectedTracks) fail(`${names.size} tracks, expected ${expectedTracks}`);
  for (let t = 0; t < expectedTracks; ++t) {
    const first = t * perTrack;
    const last = Math.min(first + perTrack, schedule.tile_count) - 1;
    const name = first === last ? `tile ${first}` : `tiles ${first}-${last}`;
    if (names.get(t) !== name) fail(`track ${t} is named ${names.get(t)}, expected ${name}`);
    const own = slices.get(t) || [];
    if (own.length !== phases.length) {
      fail(`track ${t} has ${own.length} phase slices, expected ${phases.length}`);
      continue;
    }
    let now = 0;
    own.forEach((slice, p) => {
      const phase = phases[p];
      if (slice.ts !== now) fail(`track ${t} phase ${p} starts at ${slice.ts}, expected ${now}`);
      if (slice.args.phase !== p) fail(`track ${t} slice ${p} names phase ${slice.args.phase}`);
      if (phase.kind === "exchange") {
        const expected = cycles.get(p) ?? 0;
        if (slice.dur !== expected) fail(`track ${t} phase ${p} lasts ${slice.dur}, not ${expected} cycles`);
        if (slice.name !== `exchange ${p}`) fail(`track ${t} phase ${p} is named ${slice.name}`);
      } else {
        if (slice.dur !== computeCycles) fail(`compute phase ${p} lasts ${slice.dur}`);
        const commands = phase.commands.filter((c) => c.tile >= first && c.tile <= last);
        const expected = commands.length ? commands[0].specialization.operation : "idle";
        if (slice.name !== expected) fail(`track ${t} phase ${p} is named ${slice.name}, not ${expected}`);
        if (slice.args.launches !== commands.length) fail(`track ${t} phase ${p} launches ${slice.args.launches}`);
      }
      now += slice.dur;
    });
    // Slots lie inside their exchange phase's slice.
    for (const slot of slots.get(t) || []) {
      const outer = own[slot.args.phase];
      if (!outer || slot.ts < outer.ts || slot.ts + slot.dur > outer.ts + outer.dur)
        fail(`track ${t} slot ${slot.name} of phase ${slot.args.phase} leaves its phase`);
    }
  }
  // Every exchange phase with groups shows slots: the first starts with the
  // phase, each next one a cycle after the previous ends, the last ends at
  // the phase's horizon; every sender and receiver of the phase has a slot.
  let slotCount = 0;
  for (const e of doc.exchange_phases) {
    if (e.epochs.length === 0) continue;
    const all = [].concat(...[...slots.values()]).filter((s) => s.args.phase === e.phase);
    const bySlot = new Map();
    for (const s of all) {
      const outer = slices.get(s.tid)[e.phase];
      const start = s.ts - outer.ts;
      const seen = bySlot.get(s.args.slot);
      if (seen && (seen.start !== start || seen.end !== start + s.dur)) fail(`phase ${e.phase} slot ${s.args.slot} differs between tracks`);
      bySlot.set(s.args.slot, { start, end: start + s.dur });
    }
    const ordered = [...bySlot.keys()].sort((a, b) => a - b).map((k) => bySlot.get(k));
    slotCount += ordered.length;
    if (ordered.length === 0) { fail(`phase ${e.phase} has no slots`); continue; }
    if (ordered[0].start !== 0) fail(`phase ${e.phase} first slot starts at ${ordered[0].start}`);
    for (let k = 1; k < ordered.length; ++k) {
      if (ordered[k].start !== ordered[k - 1].end + 1) fail(`phase ${e.phase} slot ${k} starts at ${ordered[k].start}, previous ends at ${ordered[k - 1].end}`);
    }
    if (ordered[ordered.length - 1].end !== e.cost.estimated_cycles) fail(`phase ${e.phase} slots end at ${ordered[ordered.length - 1].end}, not ${e.cost.estimated_cycles}`);
    const roles = new Set();
    for (const g of e.epochs[0].groups) {
      roles.add(Math.floor(g.source_tile / perTrack));
      for (const d of g.destination_tiles) roles.add(Math.floor(d / perTrack));
    }
    const shown = new Set(all.map((s) => s.tid));
    for (const r of roles) if (!shown.has(r)) fail(`phase ${e.phase}: track ${r} has a role but no slot`);
  }
  document.getElementById("result").textContent = failures.length
    ? "FAIL: " + failures.join("; ")
    : `ok ${expectedTracks} tracks, ${phases.length} phases, ${slotCount} slots`;
})();
