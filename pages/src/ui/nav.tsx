// The side navigation of the full window: one entry per screen.
export interface NavEntry<Id extends string = string> {
  id: Id;
  label: string;
}

export function Nav<Id extends string>(props: { label: string; entries: NavEntry<Id>[]; current: Id; onSelect(id: Id): void }) {
  return (
    <nav class="nav" aria-label={props.label}>
      <ul class="nav-list">
        {props.entries.map((e) => (
          <li key={e.id}>
            <a
              class={`nav-item${e.id === props.current ? " nav-item-current" : ""}`}
              href={`#/${e.id}`}
              aria-current={e.id === props.current ? "page" : undefined}
              data-nav={e.id}
              onClick={(ev) => {
                ev.preventDefault();
                props.onSelect(e.id);
              }}
            >
              {e.label}
            </a>
          </li>
        ))}
      </ul>
    </nav>
  );
}
