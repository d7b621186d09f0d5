import {
  DownOutlined,
  KeyOutlined,
  LogoutOutlined,
  MenuFoldOutlined,
  MenuUnfoldOutlined,
  MessageOutlined,
  UserOutlined,
} from '@ant-design/icons';
import { Avatar, Button, Drawer, Dropdown, Grid, Layout, Menu, Result, Spin } from 'antd';
import { Suspense, useCallback, useEffect, useMemo, useState } from 'react';
import { Link, Outlet, useLocation, useNavigate } from 'react-router-dom';
import { logout, userInfo } from '../../api/auth';
import { errorText } from '../../api/client';
import { DEFAULT_NAME, useLanding } from '../../api/landing';
import type { User } from '../../api/types';
import { KNOWN_PAGES, allowed, findEntry, menuItems, withLocalPages } from './menu';
import { UserContext } from './userContext';

const { Sider, Header, Content } = Layout;

export default function AdminLayout() {
  const [user, setUser] = useState<User | null>(null);
  const [error, setError] = useState('');
  const screens = Grid.useBreakpoint();
  const narrow = !screens.lg;
  const [collapsed, setCollapsed] = useState(false);
  const loc = useLocation();
  const navigate = useNavigate();
  const { info } = useLanding();

  const reload = useCallback(async () => {
    try {
      setUser(await userInfo());
      setError('');
    } catch (e) {
      setError(errorText(e));
    }
  }, []);

  useEffect(() => {
    reload();
  }, [reload]);

  useEffect(() => setCollapsed(narrow), [narrow]);
  // On a phone the menu closes after each choice.
  useEffect(() => {
    if (narrow) setCollapsed(true);
  }, [loc.pathname, narrow]);

  const menulist = useMemo(() => (user ? withLocalPages(user.menulist) : null), [user]);
  const items = useMemo(() => menuItems(menulist), [menulist]);
  const { entry, parent } = findEntry(menulist, loc.pathname);
  const title = loc.pathname === '/private/my/profile' ? '个人资料' : entry?.title ?? '';
  useEffect(() => {
    document.title = (title ? title + ' - ' : '') + (info?.sysnamedisp || DEFAULT_NAME);
  }, [title, info]);

  if (!user) {
    return (
      <div className="page-spin">
        {error ? (
          <Result status="warning" title="无法读取用户信息" subTitle={error} extra={<Button onClick={reload}>重试</Button>} />
        ) : (
          <Spin size="large" />
        )}
      </div>
    );
  }

  const onLogout = async () => {
    await logout();
    navigate('/login', { replace: true });
  };

  const userMenu = {
    items: [
      { key: 'profile', icon: <UserOutlined />, label: '个人资料' },
      { key: 'password', icon: <KeyOutlined />, label: '修改密码' },
      { type: 'divider' as const },
      { key: 'logout', icon: <LogoutOutlined />, label: '退出登录' },
    ],
    onClick: ({ key }: { key: string }) => {
      if (key === 'profile') navigate('/private/my/profile');
      else if (key === 'password') navigate('/private/my/profile?tab=password');
      else if (key === 'logout') onLogout();
    },
  };

  const brand = (
    <Link to="/" className="admin-brand" title="打开问答页">
      <img src="/favicon.svg" alt="" width={28} height={28} />
      {(!collapsed || narrow) && <span>{info?.sysnamedisp || DEFAULT_NAME}</span>}
    </Link>
  );
  const menu = (
    <Menu
      mode="inline"
      items={items}
      selectedKeys={[loc.pathname]}
      defaultOpenKeys={parent ? [parent.path] : items.map((i) => String(i?.key))}
      onClick={({ key }) => navigate(String(key))}
    />
  );

  const permitted = allowed(menulist, loc.pathname) || !KNOWN_PAGES.includes(loc.pathname);

  return (
    <UserContext.Provider value={{ user, reload }}>
      <Layout className="admin">
        {narrow ? (
          <Drawer
            placement="left"
            open={!collapsed}
            onClose={() => setCollapsed(true)}
            width={260}
            closable={false}
            styles={{ body: { padding: 0 } }}
          >
            {brand}
            {menu}
          </Drawer>
        ) : (
          <Sider className="admin-sider" width={220} collapsedWidth={64} collapsed={collapsed} trigger={null} theme="light">
            {brand}
            {menu}
          </Sider>
        )}
        <Layout>
          <Header className="admin-header">
            <Button
              type="text"
              icon={collapsed ? <MenuUnfoldOutlined /> : <MenuFoldOutlined />}
              onClick={() => setCollapsed(!collapsed)}
              aria-label={collapsed ? '展开菜单' : '收起菜单'}
            />
            <div className="admin-title">
              {parent && <span className="crumb">{parent.title} / </span>}
              <span>{title}</span>
            </div>
            <Link to="/" className="header-link">
              <Button type="text" icon={<MessageOutlined />}>
                {narrow ? '' : '问答页'}
              </Button>
            </Link>
            <Dropdown menu={userMenu} trigger={['click']}>
              <Button type="text" className="user-button" aria-label="用户菜单">
                <Avatar size="small" icon={<UserOutlined />} className="user-avatar-small" />
                {!narrow && <span>{user.name || user.code}</span>}
                <DownOutlined />
              </Button>
            </Dropdown>
          </Header>
          <Content className="admin-content">
            {permitted ? (
              <Suspense
                fallback={
                  <div className="page-spin">
                    <Spin />
                  </div>
                }
              >
                <Outlet />
              </Suspense>
            ) : (
              <Result status="403" title="无权访问" subTitle="您的角色没有这个页面的权限,请联系管理员。" />
            )}
          </Content>
        </Layout>
      </Layout>
    </UserContext.Provider>
  );
}
