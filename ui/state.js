// The page's shared state: the records that more than one section reads and writes.

export const IPERF3_PORT = 5201;        // iperf3's own port, until an address names another

export const state = {
  units: new Map(),   // ip text -> RosterEntry
  links: null,        // the last answer of `adapters`; null until one comes
  sel: null,
  port: IPERF3_PORT,
  report: null,
  text: '',
  measuring: false,
  forceAll: false,
  skipRest: false,
  ceiling: null,
  segs: [],
  stop: false,
  iperf3Version: '',  // iperf3's own version, shown again for each new unit
};

// The measurement loop's own bookkeeping.
export const loop = {
  // The unit of the `probe` in flight, null between passes: its steps are labelled with it,
  // whatever is selected meanwhile.
  passIp: null,
  // The warn details of that pass: each method that did not measure, with iperf3's reason.
  failures: [],
  kinds: [],        // and the kind of each, as the program names it
  wake: () => {},   // ends the loop's current wait at once
};

// The result on screen: the time of day its pass answered ('' for none), and whether the
// selected unit's latest turn ended without a newer one (a failed pass, or no listener).
export const onScreen = {
  resultAt: '',
  resultEarlier: false,
  resultPort: null,        // the port its pass measured on
  notMeasured: '',         // that turn measured nothing: the ribbon's note saying why
  routeAlias: '',          // the adapter that the header names ('' for none)
  routeCeil: '',           // its negotiated speed as the header gives it
};
